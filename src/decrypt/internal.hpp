// SPDX-License-Identifier: Apache-2.0
// The steps of manifest processing, by the file that holds them, each section saying which
// of its names only tests and benchmarks call from outside that file. One marked value is
// value.hpp's; the elided reading elide.hpp's, and its runs decrypted ahead runs.hpp's.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.hpp"
#include "decrypt/decrypt.hpp"
#include "decrypt/value.hpp"
#include "error.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

class Pool;

// --- stream.cpp: the stream split into documents, the documents processed (schedule.cpp's
// processDocuments), and the output gathered. Exposed only for tests: processStream
// (benchmarks too), join, Output, outputLimit and splitDocs (benchmarks too).

// ProcessManifests on the given number of threads, whatever the stream holds.
Result<Pieces> processStream(std::string_view stream, std::string_view keyText, unsigned threads);

// The pieces as one text.
std::string join(Pieces&& pieces);

// Output gathered into pieces: a piece of kSmall bytes or more is moved in as it is (a borrowed
// one stays borrowed); smaller texts (separators, short documents) are copied into the text
// gathered between them (yaml::Gatherer).
//
// The written documents together stay within a limit: each document is within its own bound
// (yaml::kWrittenFactor times its text plus yaml::kWrittenSlack), but thousands of them, each
// near it, would still turn a few megabytes into gigabytes held in memory.
class Output {
public:
    static constexpr std::size_t kSmall = yaml::kLargePiece;
    static constexpr std::size_t kGathered = yaml::Gatherer::kGathered;
    Output() = default;
    explicit Output(std::uint64_t documentLimit) : documentLimit_(documentLimit) {}
    void appendText(std::string_view text);
    void appendPiece(Piece&& piece);
    // A written document, behind a separator line from the one before; the failure of a run
    // that runs out of memory (nothing appended) where the documents together would pass the
    // limit.
    Result<void> appendDocument(Pieces&& pieces);
    Pieces take() { return gathered_.take(); }
    // The written documents' bytes so far.
    std::uint64_t documentBytes() const { return documentBytes_; }
    // For a stream whose size is known only once it is read: the limit from then on.
    void limitDocuments(std::uint64_t limit) { documentLimit_ = limit; }

private:
    yaml::Gatherer gathered_;
    std::size_t documents_ = 0;
    std::uint64_t documentBytes_ = 0;
    std::uint64_t documentLimit_ = UINT64_MAX;
};

// The limit of the written documents of a stream of this many bytes.
inline std::uint64_t outputLimit(std::size_t streamSize) {
    return yaml::kWrittenFactor * streamSize + yaml::kWrittenSlack;
}

// Takes the documents of a stream one by one, as the split finds them.
class DocSink {
public:
    virtual void add(std::string_view doc) = 0;

protected:
    ~DocSink() = default;
};

// Documents of the stream in order: the trimmed text between separator lines (lines that
// begin with "---" followed by nothing but white space); empty documents are dropped. Views
// into stream, each running on over the white space behind its trimmed text up to the first
// line feed there, where one comes before the next separator or the stream's end (every
// document but, maybe, the last): the reader is given the trimmed text and that line break
// (see DocText).
std::vector<std::string_view> splitDocs(std::string_view stream);
// The same documents handed to the sink in order.
void splitDocs(std::string_view stream, DocSink& sink);

// splitDocs over a stream that grows while it is read: each feed is given the whole stream
// so far (the bytes already fed unchanged, at the same place) and hands the sink every
// document whose separator line has ended, in order; the feed of the whole stream hands the
// rest, after which the splitter is done. Fed in any parts, the sink gets splitDocs's
// documents.
class Splitter {
public:
    void feed(std::string_view stream, bool whole, DocSink& sink);

private:
    void flush(std::string_view stream, std::size_t end, DocSink& sink);
    std::size_t docBegin_ = 0;
    std::size_t lineBegin_ = 0;
    std::size_t searched_ = 0;  // no line feed from lineBegin_ up to here
};

// --- schedule.cpp: which work runs on which thread, the policy stated at its head (and
// Overlapped, decrypt.hpp's). Exposed only for tests: processDocuments, threadsForWork,
// threadLimit and kValuesPerThread (and benchmarks).

// A thread is worth starting for this many values: a thread costs about as much to start as
// a value costs to decrypt, and small charts (fewer than two threads' worth of values) are
// the common case, which runs on the calling thread alone.
inline constexpr std::size_t kValuesPerThread = 8;
// A document with fewer marked values than this decrypts them on its own thread.
inline constexpr std::size_t kMinValuesToShare = 2;
// Marked runs of at most this many bytes are decrypted ahead while their document is read.
inline constexpr std::size_t kDecryptAheadMax = 256 * 1024;
// After the first document, the split hands documents to the workers this many at a time, so
// that it takes their lock seldom.
inline constexpr std::size_t kDocumentsPerHandOver = 8;

// A stream read from a pipe asks for the threads allowed once it has this many bytes, or
// values to share, whichever comes first.
inline constexpr std::size_t kAskThreadsFrom = std::size_t{128} << 10;

// The address space that a threaded run of a stream of this many bytes holds in reserve under
// a memory limit: more than the few hundred KiB by which one thread may need more than several
// (its heap laid out otherwise; measured on streams of 1 to 26 MB), growing with the stream.
inline std::size_t threadedMargin(std::size_t streamSize) { return (std::size_t{2} << 20) + streamSize / 8; }

// Every document of the stream processed in order, on `threads` threads, each joined to the
// output; the first failure in stream order. With threads, the documents are handed to the
// workers as the split finds them.
Result<void> processDocuments(std::string_view stream, const age::Identities& identities, unsigned threads,
                              Output& out);

// processStream on n threads; a threaded run that runs out of memory gives way to the run on
// one thread.
Result<Pieces> processOnThreads(std::string_view stream, std::string_view keyText, unsigned n);

// Decrypts the marked strings of a batch, on the pool when there is one and they are enough
// to share; the first failure in their order.
Result<void> decryptAll(std::vector<Marked>& marked, Ciphertexts& ciphertexts, Pool* pool);

// The threads that the values of the stream can keep busy, at least 1 and at most `allowed`.
unsigned threadsForWork(std::string_view stream, unsigned allowed);

// The threads to decrypt the stream on: 1 for a stream with little to share (the CPUs and the
// environment are then not asked), else the CPUs allowed, capped by TESSERMOOR_THREADS and by
// threadsForWork.
unsigned threadsFor(std::string_view stream, const Threads& threads);

// The cap that TESSERMOOR_THREADS sets: its positive whole number, or 0 (no cap) for
// anything else.
unsigned threadLimit(std::string_view variable);

// --- document.cpp: one document, by the reading that serves it (stream.cpp's). Exposed only
// for tests: walkElided.

// A document as splitDocs gives it: its trimmed text, and whether a line feed follows it
// (the view then runs on to it).
// The reader is given the text and that line feed, so that a block that ends the document
// keeps its last line break.
struct DocText {
    std::string_view trimmed;
    bool lineBreak;
};
inline DocText docText(std::string_view doc) {
    if (!doc.ends_with('\n')) return {doc, false};
    return {text::trimRight(doc), true};
}

// One document's output text; in pieces, and with a pool its values may be decrypted on
// several threads.
Result<Pieces> processDoc(std::string_view doc, const age::Identities& identities, Pool* pool);

// The elided reading of a document (elide.hpp): read with its marked runs elided (their
// decryption started ahead on the pool) and walked, the handles the walk left (outside a
// Secret's data and stringData) put back as their runs. Nothing where the document is not
// elided or the reading is refused: the document is then to be read as it stands.
std::optional<Result<yaml::Mapping>> walkElided(std::string_view doc, const age::Identities& identities, Pool* pool);

// --- walk.cpp: the walk over a value tree (document.cpp's). Exposed only for tests: kBatch.

// Marked strings that a document's walk collects before it has them decrypted.
inline constexpr std::size_t kBatch = 1024;

// The walk of a whole document by the object rules, its values decrypted from where the
// ciphertexts say (on the pool, when there is one): the document and every mapping among a
// list's items (a mapping whose items is a sequence, at any depth) is an object, a kindless
// item of a list taking the list's kind less "List"; a Secret object by the Secret rules, all
// else in plain mode. In plain mode a string holds values whole or inside a longer text; in
// base64 mode whole or wrapped in base64. An object whose kind (or, having no kind, whose
// apiVersion) holds the marker fails it, in walk order.
Result<void> walkDocument(yaml::Mapping& doc, Ciphertexts& ciphertexts, Pool* pool);

// --- substitute.cpp: a document that does not read as YAML (document.cpp's)

// Replaces each marker and the run of base64 characters behind it by the plaintext; fails,
// decrypting nothing, where the document may be a Secret (mayBeSecret).
Result<std::string> replaceInText(std::string_view doc, const age::Identities& identities);

// --- secret_check.cpp: the guard of text substitution (substitute.cpp's)

// Whether a text that does not read may be a Secret for some YAML reader: an entry `kind`
// with the value Secret, either word possibly made by substitution, anywhere in the text as
// far as libyaml's scanner reads it, and judged by its bytes alone for the rest. Generous on
// purpose: a false match fails the run, a miss would put plaintext under data.
bool mayBeSecret(std::string_view doc);

}  // namespace decrypt
