// SPDX-License-Identifier: Apache-2.0
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include "decrypt/decrypt.hpp"
#include "decrypt/elide.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

bool beginsWithMarker(std::string_view s) { return s.substr(0, age::kMarker.size()) == age::kMarker; }


// The walk keeps its own stack, so trees of any depth cost no native stack.
struct Frame {
    yaml::Mapping* mapping;
    yaml::Sequence* sequence;
    std::size_t next;
    WalkMode mode;
    Field field;
};

yaml::Node* lookup(yaml::Mapping& mapping, std::string_view key) {
    for (auto& [k, v] : mapping) {
        if (k == key) return &v;
    }
    return nullptr;
}

const std::string* kindOf(yaml::Mapping& mapping) {
    const yaml::Node* kind = lookup(mapping, "kind");
    return kind ? kind->get_if<std::string>() : nullptr;
}

bool isSecret(yaml::Mapping& mapping) {
    const std::string* kind = kindOf(mapping);
    return kind && *kind == "Secret";
}

// Finds the marked strings below a few roots, in walk order, a batch at a time: a batch is
// decrypted (maybe on several threads) before the walk goes on, so that the list of marked
// strings stays short however many values a document holds.
class Walker {
public:
    void add(yaml::Mapping& root, WalkMode mode, Field field) { roots_.push_back({&root, nullptr, 0, mode, field}); }
    void add(yaml::Sequence& root, WalkMode mode, Field field) { roots_.push_back({nullptr, &root, 0, mode, field}); }

    // A Secret's data and stringData, in that order; nothing else of it.
    void addSecret(yaml::Mapping& secret) {
        for (const Frame& f : secretFields(secret)) {
            if (f.mapping) roots_.push_back(f);
        }
    }

    // A whole document: a Secret by the Secret rules; the items of a List that are Secrets
    // by the Secret rules too (Kubernetes takes each item as an object of its own); all else
    // in plain mode.
    void addDocument(yaml::Mapping& doc) {
        if (isSecret(doc)) return addSecret(doc);
        if (const std::string* kind = kindOf(doc); kind && *kind == "List") {
            if (auto* items = lookup(doc, "items")) listItems_ = items->get_if<yaml::Sequence>();
        }
        add(doc, WalkMode::Plain, Field::None);
    }

    // Appends marked strings to `out` until it holds `max` or the walk is done.
    void collect(std::vector<Marked>& out, std::size_t max) {
        while (out.size() < max) {
            if (stack_.empty()) {
                if (nextRoot_ == roots_.size()) return;
                stack_.push_back(roots_[nextRoot_++]);
                continue;
            }
            Frame& f = stack_.back();
            yaml::Node* value;
            const std::string* key = nullptr;
            std::size_t index = 0;
            if (f.mapping) {
                if (f.next == f.mapping->size()) {
                    stack_.pop_back();
                    continue;
                }
                auto& entry = (*f.mapping)[f.next++];
                value = &entry.second;
                key = &entry.first;
            } else {
                if (f.next == f.sequence->size()) {
                    stack_.pop_back();
                    continue;
                }
                index = f.next++;
                value = &(*f.sequence)[index];
            }
            const WalkMode mode = f.mode;
            const Field field = f.field;
            const bool listItem = f.sequence && f.sequence == listItems_;
            // Replacing a marked string later leaves the containers, and so the stack, as they are.
            if (auto* s = value->get_if<std::string>()) {
                if (beginsWithMarker(*s)) out.push_back({value, key, index, mode, field});
            } else if (auto* m = value->get_if<yaml::Mapping>()) {
                if (listItem && isSecret(*m)) {
                    pushSecret(*m);
                } else {
                    stack_.push_back({m, nullptr, 0, mode, field});
                }
            } else if (auto* q = value->get_if<yaml::Sequence>()) {
                stack_.push_back({nullptr, q, 0, mode, field});
            }
        }
    }

private:
    // data, then stringData, where they are mappings to walk; null frames where not.
    static std::array<Frame, 2> secretFields(yaml::Mapping& secret) {
        std::array<Frame, 2> fields{};
        if (auto* data = lookup(secret, "data")) {
            fields[0] = {data->get_if<yaml::Mapping>(), nullptr, 0, WalkMode::Base64, Field::SecretData};
        }
        if (auto* stringData = lookup(secret, "stringData")) {
            fields[1] = {stringData->get_if<yaml::Mapping>(), nullptr, 0, WalkMode::Plain, Field::SecretStringData};
        }
        return fields;
    }

    // On the stack data goes last, so that it is walked first.
    void pushSecret(yaml::Mapping& secret) {
        const auto fields = secretFields(secret);
        for (auto f = fields.rbegin(); f != fields.rend(); ++f) {
            if (f->mapping) stack_.push_back(*f);
        }
    }

    std::vector<Frame> roots_;
    std::size_t nextRoot_ = 0;
    std::vector<Frame> stack_;
    const yaml::Sequence* listItems_ = nullptr;  // a List's top-level items
};

// Decrypts the marked values one after another; the first failure ends it.
Result<void> decryptInOrder(std::vector<Marked>& marked, const age::Identity& identity, Runs* runs) {
    for (Marked& m : marked) {
        if (auto r = decryptMarked(m, identity, runs); !r) return r;
    }
    return {};
}

// The marked values of one document, shared out by index.
class ValueJob final : public Job {
public:
    ValueJob(std::vector<Marked>& marked, const age::Identity& identity, Runs* runs)
        : Job(marked.size()), marked_(marked), identity_(identity), runs_(runs) {}

    Result<void> run(std::size_t i) override { return decryptMarked(marked_[i], identity_, runs_); }

private:
    std::vector<Marked>& marked_;
    const age::Identity& identity_;
    Runs* runs_;
};

Result<void> decryptAll(std::vector<Marked>& marked, const age::Identity& identity, Pool* pool, Runs* runs) {
    if (!pool || marked.size() < kMinValuesToShare) return decryptInOrder(marked, identity, runs);
    ValueJob job(marked, identity, runs);
    return pool->run(job);
}

// Every marked string of the walk decrypted and replaced, batch after batch; the first
// failure in walk order ends it.
Result<void> decryptWalk(Walker& walker, const age::Identity& identity, Pool* pool, Runs* runs = nullptr) {
    std::vector<Marked> batch;
    bool large = false;
    while (true) {
        batch.clear();
        walker.collect(batch, kBatch);
        if (batch.empty()) break;
        large = large || batch.size() == kBatch;
        if (auto r = decryptAll(batch, identity, pool, runs); !r) return r;
    }
    // The document is written next, its largest allocation: let it reuse what the values took.
    if (pool && large && !runs) pool->releaseFreed();
    return {};
}

std::string trimmedCopy(std::string_view s) { return std::string(text::trim(s)); }

// `word`, `"word"` or `'word'` at the start of s; the rest behind it, or nothing.
std::optional<std::string_view> skipWord(std::string_view s, std::string_view word) {
    if (s.substr(0, word.size()) == word) return s.substr(word.size());
    for (char q : {'"', '\''}) {
        if (s.size() >= word.size() + 2 && s[0] == q && s.substr(1, word.size()) == word && s[word.size() + 1] == q) {
            return s.substr(word.size() + 2);
        }
    }
    return std::nullopt;
}

std::string_view skipBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
}

// A line `kind: Secret` at the top level: unindented, either word possibly quoted, a comment
// allowed behind it. Lines end at LF or CR, as YAML reads them. For text the scanner could
// not read.
bool hasSecretKindLine(std::string_view doc) {
    std::size_t begin = 0;
    while (begin <= doc.size()) {
        std::size_t end = doc.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = doc.size();
        std::string_view line = doc.substr(begin, end - begin);
        if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);  // a byte order mark
        if (auto rest = skipWord(line, "kind")) {
            std::string_view s = skipBlanks(*rest);
            if (!s.empty() && s.front() == ':') {
                if (auto after = skipWord(skipBlanks(s.substr(1)), "Secret")) {
                    s = skipBlanks(*after);
                    if (s.empty() || s.front() == '#') return true;
                }
            }
        }
        begin = end + 1;
    }
    return false;
}

// Whether a text that does not read may be a Secret: a `kind` entry with the value Secret
// anywhere, however written, as far as libyaml's scanner reads the text; the line rule for
// what lies behind where it stops. Generous on purpose: a false match fails the run, a miss
// would put plaintext under data.
bool mayBeSecret(std::string_view doc) {
    const yaml::EntryScan scan = yaml::scanForEntry(doc, "kind", "Secret");
    return scan.found || (scan.unread < doc.size() && hasSecretKindLine(doc.substr(scan.unread)));
}

}  // namespace

bool hasMarker(std::string_view text) { return text.find(age::kMarker) != std::string_view::npos; }


std::size_t base64RunEnd(std::string_view s, std::size_t from) {
    const auto in = [](text::Bytes16 b, unsigned char lo, unsigned char hi) { return (b >= lo) & (b <= hi); };
    const auto alphabet = [&](text::Bytes16 b) {
        return in(b, 'A', 'Z') | in(b, 'a', 'z') | in(b, '0', '9') | (b == '+') | (b == '/') | (b == '=');
    };
    return text::skipWhile(s, from, alphabet, isBase64Char);
}

std::vector<std::string_view> splitDocs(std::string_view stream) {
    // A document's lines are contiguous in the stream, so the buffer of lines that the
    // document is made of is the slice from its first line to the separator.
    std::vector<std::string_view> docs;
    const auto flush = [&](std::size_t begin, std::size_t end) {
        std::string_view doc = text::trim(stream.substr(begin, end - begin));
        if (!doc.empty()) docs.push_back(doc);
    };
    std::size_t docBegin = 0;
    std::size_t lineBegin = 0;
    while (true) {
        const void* nl = std::memchr(stream.data() + lineBegin, '\n', stream.size() - lineBegin);
        const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - stream.data())
                                       : stream.size();
        const std::string_view line = stream.substr(lineBegin, lineEnd - lineBegin);
        if (line.find("---") != std::string_view::npos && text::trim(line) == "---") {
            flush(docBegin, lineBegin);
            docBegin = nl ? lineEnd + 1 : stream.size();
        }
        if (!nl) break;
        lineBegin = lineEnd + 1;
    }
    flush(docBegin, stream.size());
    return docs;
}

Result<std::string> inWalkMode(Result<std::string> plaintext, WalkMode mode) {
    if (!plaintext || mode == WalkMode::Plain) return plaintext;
    std::string encoded = text::base64Encode(*plaintext);
    secret::wipe(plaintext->data(), plaintext->size());
    return encoded;
}

Result<void> decryptMarked(Marked& m, const age::Identity& identity, Runs* runs) {
    std::string& value = *m.node->get_if<std::string>();
    const std::optional<std::size_t> run = runs ? runs->elided().runOf(value) : std::nullopt;
    // The tree is dropped when decryption fails, so the node can give up its text.
    Result<std::string> replaced = run ? runs->take(*run, m.mode)
                                       : inWalkMode(age::takeAndDecryptValue(identity, std::move(value)), m.mode);
    if (!replaced) {
        Error e = m.key ? replaced.error().wrap("field " + text::quote(*m.key))
                        : replaced.error().wrap("index " + std::to_string(m.index));
        switch (m.field) {
            case Field::None: return e;
            case Field::SecretData: return e.wrap("Secret.data");
            case Field::SecretStringData: return e.wrap("Secret.stringData");
        }
    }
    *m.node = yaml::Node(std::move(*replaced));
    return {};
}

Result<void> walkAndDecrypt(yaml::Mapping& mapping, const age::Identity& identity, WalkMode mode) {
    Walker walker;
    walker.add(mapping, mode, Field::None);
    return decryptWalk(walker, identity, nullptr);
}

Result<void> walkSlice(yaml::Sequence& sequence, const age::Identity& identity, WalkMode mode) {
    Walker walker;
    walker.add(sequence, mode, Field::None);
    return decryptWalk(walker, identity, nullptr);
}

// data is walked before stringData, so the first failure met is the one that a walk of data
// and then of stringData meets first.
Result<void> processSecretDoc(yaml::Mapping& mapping, const age::Identity& identity) {
    Walker walker;
    walker.addSecret(mapping);
    return decryptWalk(walker, identity, nullptr);
}

Result<std::string> replaceInText(std::string_view doc, const age::Identity& identity) {
    // Substitution puts plaintext where a Secret's data needs base64: Kubernetes would store
    // other bytes than the ones encrypted.
    if (mayBeSecret(doc)) {
        return Error("a Secret that does not read as YAML cannot be decrypted safely").wrap("text substitution");
    }
    std::string out;
    out.reserve(doc.size());
    std::string_view rest = doc;
    for (std::size_t pos; (pos = rest.find(age::kMarker)) != std::string_view::npos;) {
        out.append(rest.substr(0, pos));
        const std::size_t end = base64RunEnd(rest, pos + age::kMarker.size());
        auto plaintext = age::decryptValue(identity, rest.substr(pos, end - pos));
        if (!plaintext) return plaintext.error().wrap("text substitution");
        out.append(*plaintext);
        rest.remove_prefix(end);
    }
    out.append(rest);
    const std::string_view trimmed = text::trim(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

Result<Pieces> processDocPieces(std::string_view doc, const age::Identity& identity, Pool* pool) {
    if (!hasMarker(doc)) return Pieces{trimmedCopy(doc)};
    // Read with the runs elided where that reads the same tree; as it stands otherwise.
    std::optional<Elided> elided = Elided::make(doc);
    std::optional<Runs> runs;
    std::vector<Elided::Handle> handles;
    yaml::Decoded decoded;
    if (elided) {
        runs.emplace(*elided, identity, pool);
        if (elided->runs().size() >= kMinValuesToShare) runs->startAhead();
        decoded = yaml::decode(elided->text());
        elided->releaseText();
        auto found = decoded.outcome == yaml::Outcome::Mapping ? elided->handles(decoded.mapping) : std::nullopt;
        if (found) {
            handles = std::move(*found);
            runs->finishAhead();
        } else {
            // Refused: what was to be decrypted ahead is not, the document is read again.
            runs->cancelAhead();
            runs.reset();
        }
    }
    if (!runs) decoded = yaml::decode(doc);
    switch (decoded.outcome) {
        case yaml::Outcome::Failure: {
            auto replaced = replaceInText(doc, identity);
            if (!replaced) return replaced.error();
            return Pieces{std::move(*replaced)};
        }
        case yaml::Outcome::NoMapping: return Pieces{trimmedCopy(doc)};
        case yaml::Outcome::Mapping: break;
    }
    yaml::Mapping& mapping = decoded.mapping;
    // Whether it is a Secret is known only once the kind is decrypted: no walk is safe.
    if (const std::string* kind = kindOf(mapping); kind && beginsWithMarker(*kind)) {
        return Error("an encrypted kind cannot be decrypted safely").wrap("kind");
    }
    {
        Walker walker;
        walker.addDocument(mapping);
        if (auto walked = decryptWalk(walker, identity, pool, runs ? &*runs : nullptr); !walked) return walked.error();
    }
    // Handles that the walk left (outside a Secret's data and stringData) stand for their runs.
    for (const Elided::Handle& h : handles) {
        const auto* s = h.node->get_if<std::string>();
        if (s && elided->runOf(*s) == h.run) *h.node = yaml::Node(std::string(elided->runs()[h.run]));
    }
    // The writer's text is the largest allocation: what the walk needed goes first.
    std::vector<Elided::Handle>().swap(handles);
    runs.reset();
    // Only the writer's final line break goes: trimming would also strip white space
    // and extra line breaks that belong to the last value. (The last piece is never a
    // value handed over: a line break follows every value.)
    Pieces out = yaml::encodePieces(std::move(mapping));
    if (!out.empty() && !out.back().empty() && out.back().back() == '\n') out.back().pop_back();
    return out;
}

Result<std::string> processDoc(std::string_view doc, const age::Identity& identity) {
    auto pieces = processDocPieces(doc, identity, nullptr);
    if (!pieces) return pieces.error();
    return join(std::move(*pieces));
}

std::string join(Pieces&& pieces) {
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t size = 0;
    for (const auto& p : pieces) size += p.size();
    std::string out;
    out.reserve(size);
    for (auto& p : pieces) {
        out.append(p);
        std::string().swap(p);
    }
    return out;
}

void Output::appendText(std::string_view text) {
    if (pieces_.empty() || pieces_.back().size() >= kGathered) pieces_.emplace_back();
    pieces_.back().append(text);
}

void Output::appendPiece(std::string&& piece) {
    if (piece.size() < kSmall) {
        appendText(piece);
    } else {
        pieces_.push_back(std::move(piece));
    }
}

void Output::appendPieces(Pieces&& pieces) {
    for (auto& p : pieces) appendPiece(std::move(p));
}

namespace {

// The documents of a stream, shared out by index. Each result is joined to the output as soon
// as every document before it is, so that few results wait in memory; a failed document is
// never done, so nothing behind it is joined.
class DocumentJob final : public Job {
public:
    DocumentJob(const std::vector<std::string_view>& docs, const age::Identity& identity, Pool& pool, Output& out)
        : Job(docs.size()), docs_(docs), identity_(identity), pool_(pool), out_(out), done_(docs.size()) {}

    Result<void> run(std::size_t i) override {
        auto processed = processDocPieces(docs_[i], identity_, &pool_);
        if (!processed) return processed.error();
        std::lock_guard lock(mutex_);
        done_[i] = std::move(*processed);
        while (joined_ < done_.size() && done_[joined_]) {
            if (joined_ > 0) out_.appendText("\n---\n");
            out_.appendPieces(std::move(*done_[joined_]));
            done_[joined_].reset();
            ++joined_;
        }
        return {};
    }

private:
    const std::vector<std::string_view>& docs_;
    const age::Identity& identity_;
    Pool& pool_;
    Output& out_;
    std::mutex mutex_;
    std::vector<std::optional<Pieces>> done_;
    std::size_t joined_ = 0;
};

// Whether the stream holds enough to share: many values, or a value large enough that its
// payload's chunks are worth opening on several threads.
bool worthSharing(std::string_view stream) {
    std::size_t n = 0;
    for (std::size_t pos = 0; (pos = stream.find(age::kMarker, pos)) != std::string_view::npos;) {
        if (++n == kMinValuesForThreads) return true;
        // Only as much of the run is looked at as decides it.
        const std::size_t begin = pos;
        pos = base64RunEnd(stream.substr(0, std::min(stream.size(), begin + kLargeValue)), pos + age::kMarker.size());
        if (pos - begin >= kLargeValue) return true;
    }
    return false;
}

}  // namespace

unsigned threadsForWork(std::string_view stream, unsigned allowed) {
    // Counted only until the work fills the threads allowed, so that a large value's run is
    // read no further than that decides.
    std::size_t values = 0;
    std::size_t largeBytes = 0;
    const auto batches = [&] { return values / kValuesPerThread + largeBytes / kLargeBytesPerThread; };
    for (std::size_t pos = 0; batches() < allowed && (pos = stream.find(age::kMarker, pos)) != std::string_view::npos;) {
        ++values;
        const std::size_t begin = pos;
        const std::size_t enough = kLargeValue + (allowed - batches()) * kLargeBytesPerThread;
        pos = base64RunEnd(stream.substr(0, std::min(stream.size(), begin + enough)), pos + age::kMarker.size());
        if (pos - begin >= kLargeValue) largeBytes += pos - begin;
    }
    return static_cast<unsigned>(std::clamp<std::size_t>(batches(), 1, std::max(allowed, 1u)));
}

unsigned threadLimit(std::string_view variable) {
    unsigned n = 0;
    if (variable.empty() || variable.size() > 6) return 0;
    for (char c : variable) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

Result<Pieces> processManifestsPieces(std::string_view stream, std::string_view keyText, unsigned threads) {
    if (!hasMarker(stream)) return Pieces{std::string(stream)};
    auto identity = age::parseIdentity(keyText);
    if (!identity) return identity.error().wrap("parsing AGE private key");

    Output out;
    out.appendText("---\n");
    const std::vector<std::string_view> docs = splitDocs(stream);
    if (threads > 1) {
        Pool pool(threads);
        DocumentJob job(docs, *identity, pool, out);
        if (auto r = pool.run(job); !r) return r.error();
    } else {
        bool first = true;
        for (std::string_view doc : docs) {
            auto processed = processDocPieces(doc, *identity, nullptr);
            if (!processed) return processed.error();
            if (!first) out.appendText("\n---\n");
            first = false;
            out.appendPieces(std::move(*processed));
        }
    }
    out.appendText("\n");
    return out.take();
}

Result<std::string> processManifests(std::string_view stream, std::string_view keyText, unsigned threads) {
    auto pieces = processManifestsPieces(stream, keyText, threads);
    if (!pieces) return pieces.error();
    return join(std::move(*pieces));
}

Result<std::string> ProcessManifests(std::string_view stream, std::string_view keyText) {
    return processManifests(stream, keyText, 1);
}

Result<std::string> ProcessManifests(std::string_view stream, std::string_view keyText, const Threads& threads) {
    auto pieces = ProcessManifestsPieces(stream, keyText, threads);
    if (!pieces) return pieces.error();
    return join(std::move(*pieces));
}

Result<Pieces> ProcessManifestsPieces(std::string_view stream, std::string_view keyText, const Threads& threads) {
    unsigned n = 1;
    if (worthSharing(stream)) {
        n = threads.cpus ? threads.cpus() : 1;
        if (threads.lookupEnv) {
            if (unsigned cap = threadLimit(threads.lookupEnv(kThreadsVariable)); cap > 0) n = std::min(n, cap);
        }
        // However many CPUs: no more threads than there is work to share among them.
        n = threadsForWork(stream, n);
    }
    return processManifestsPieces(stream, keyText, n);
}

}  // namespace decrypt
