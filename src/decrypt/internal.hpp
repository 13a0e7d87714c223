// SPDX-License-Identifier: Apache-2.0
// The steps of manifest processing, visible to tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "age/age.hpp"
#include "decrypt/decrypt.hpp"
#include "error.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace decrypt {

// How a decrypted string is put back: the plaintext itself, or its standard base64.
enum class WalkMode { Plain, Base64 };

class Pool;

// Where a marked value stands: which context its failure gets beyond the entry's own.
enum class Field : unsigned char { None, SecretData, SecretStringData };

// A marked string met on a walk, in walk order, with what names it in a failure.
struct Marked {
    yaml::Node* node;
    const std::string* key;  // the mapping entry's key; null for a sequence element
    std::size_t index;       // the sequence element's position
    WalkMode mode;
    Field field;
    bool wrapped = false;  // the standard base64 of a marked string, under a Secret's data
};

// How every standard base64 text of a string that begins with the marker begins: what the
// stream and document checks look for besides the marker itself.
inline constexpr std::string_view kWrappedMarker = "QUdFLUVOQz";

// Whether s is a marked string wrapped in base64 (as a chart's b64enc writes it): padded
// standard base64 without line breaks whose decoding begins with the marker.
bool isWrappedMarked(std::string_view s);

// A decrypted value as the walk mode puts it back: the plaintext itself, or its standard
// base64 (the plaintext is then wiped, or written over).
Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode);

// Replaces s by its standard base64 in its own memory, where its capacity allows: a large
// Secret value is then not held as plaintext and as base64 at once. False (s unchanged)
// where it does not.
bool base64InPlace(std::string& s);

// The walk of a whole document by the object rules, its values decrypted (on the pool, when
// there is one; from the runs, when it was read elided): the document and every mapping among
// a list's items (a mapping whose items is a sequence, at any depth) is an object; a Secret
// object by the Secret rules, all else in plain mode. An object whose kind is encrypted fails
// it, in walk order.
class Runs;
Result<void> walkDocument(yaml::Mapping& doc, const age::Identity& identity, Pool* pool, Runs* runs);

// Decrypts the marked strings of a batch, on the pool when there is one and they are enough
// to share; the first failure in their order.
Result<void> decryptAll(std::vector<Marked>& marked, const age::Identity& identity, Pool* pool, Runs* runs);

// Replaces the marked string by its plaintext in the walk mode, or gives the failure with its
// contexts ("field %q" or "index %d", then "Secret.data" or "Secret.stringData"). With runs
// (a document read with its runs elided), a handle takes its run.
Result<void> decryptMarked(Marked& marked, const age::Identity& identity, Runs* runs);

// A thread is worth starting for this many values: a thread costs about as much to start as
// a value costs to decrypt, and small charts (fewer than two threads' worth of values) are
// the common case, which runs on the calling thread alone.
inline constexpr std::size_t kValuesPerThread = 8;
// A document with fewer marked values than this decrypts them on its own thread.
inline constexpr std::size_t kMinValuesToShare = 2;

// Marked strings that a document's walk collects before it has them decrypted.
inline constexpr std::size_t kBatch = 1024;

// The threads that the values of the stream can keep busy, at least 1 and at most `allowed`.
unsigned threadsForWork(std::string_view stream, unsigned allowed);

// The threads to decrypt the stream on: 1 for a stream with little to share (the CPUs and the
// environment are then not asked), else the CPUs allowed, capped by TESSERMOOR_THREADS and by
// threadsForWork.
unsigned threadsFor(std::string_view stream, const Threads& threads);

// The cap that TESSERMOOR_THREADS sets: its positive whole number, or 0 (no cap) for
// anything else.
unsigned threadLimit(std::string_view variable);

// The address space that a threaded run of a stream of this many bytes holds in reserve under
// a memory limit: more than the few hundred KiB by which one thread may need more than several
// (its heap laid out otherwise; measured on streams of 1 to 26 MB), growing with the stream.
inline std::size_t threadedMargin(std::size_t streamSize) { return (std::size_t{2} << 20) + streamSize / 8; }

// ProcessManifests on the given number of threads, whatever the stream holds.
Result<Pieces> processStream(std::string_view stream, std::string_view keyText, unsigned threads);

// The pieces as one text.
std::string join(Pieces&& pieces);

// Output gathered into pieces: a piece of kSmall bytes or more is moved in as it is; smaller
// texts (separators, short documents) are gathered between them (yaml::Gatherer).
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
    void appendPiece(std::string&& piece);
    // A written document; the failure of a run that runs out of memory (nothing appended)
    // where the documents together would pass the limit.
    Result<void> appendDocument(Pieces&& pieces);
    Pieces take() { return gathered_.take(); }

private:
    yaml::Gatherer gathered_;
    std::uint64_t documentBytes_ = 0;
    std::uint64_t documentLimit_ = UINT64_MAX;
};

// The limit of the written documents of a stream of this many bytes.
inline std::uint64_t outputLimit(std::size_t streamSize) {
    return yaml::kWrittenFactor * streamSize + yaml::kWrittenSlack;
}

// Every document of the stream processed in order, on `threads` threads, each joined to the
// output; the first failure in stream order. With threads, the documents are handed to the
// workers as the split finds them.
Result<void> processDocuments(std::string_view stream, const age::Identity& identity, unsigned threads,
                              Output& out);

// Takes the documents of a stream one by one, as the split finds them.
class DocSink {
public:
    virtual void add(std::string_view doc) = 0;

protected:
    ~DocSink() = default;
};

// Documents of the stream in order: the trimmed text between separator lines (lines that
// begin with "---" followed by nothing but white space); empty documents are dropped. Views
// into stream.
std::vector<std::string_view> splitDocs(std::string_view stream);
// The same documents handed to the sink in order.
void splitDocs(std::string_view stream, DocSink& sink);

// One document's output text; in pieces, and with a pool its values may be decrypted on
// several threads.
Result<Pieces> processDoc(std::string_view doc, const age::Identity& identity, Pool* pool);

// Decrypts, in place, every string that begins with the marker, at any depth.
Result<void> walkAndDecrypt(yaml::Mapping& mapping, const age::Identity& identity, WalkMode mode);
Result<void> walkSlice(yaml::Sequence& sequence, const age::Identity& identity, WalkMode mode);

// Replaces each marker and the run of base64 characters behind it by the plaintext.
Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity);

// The characters of a marked run: the standard base64 alphabet and "=".
inline bool isBase64Char(unsigned char c) {
    static constexpr auto kTable = [] {
        std::array<bool, 256> t{};
        for (char a : text::kBase64Alphabet) t[static_cast<unsigned char>(a)] = true;
        t['='] = true;
        return t;
    }();
    return kTable[c];
}

// The end of the run of base64 characters and "=" that begins at s[from]: the first position
// from `from` whose byte is not one of them, or s.size().
std::size_t base64RunEnd(std::string_view s, std::size_t from);

// Decrypts a Secret's data (as base64) and stringData (as text); nothing else.
Result<void> processSecretDoc(yaml::Mapping& mapping, const age::Identity& identity);

}  // namespace decrypt
