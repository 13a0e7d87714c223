// SPDX-License-Identifier: Apache-2.0
// The stream: documents cut at separator lines, processed, and joined again; the entry point.
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>

#include "decrypt/decrypt.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "decrypt/thread.hpp"
#include "text/text.hpp"

namespace decrypt {

void splitDocs(std::string_view stream, DocSink& sink) {
    // A document's lines are contiguous in the stream, so the buffer of lines that the
    // document is made of is the slice from its first line to the separator.
    const auto flush = [&](std::size_t begin, std::size_t end) {
        const std::string_view lines = stream.substr(begin, end - begin);
        std::string_view doc = text::trim(lines);
        if (doc.empty()) return;
        // On to the line feed behind the trimmed text, if one follows (the white space there
        // holds it, or nothing does).
        const std::size_t start = static_cast<std::size_t>(doc.data() - lines.data());
        if (const std::size_t nl = lines.find('\n', start + doc.size()); nl != std::string_view::npos) {
            doc = lines.substr(start, nl + 1 - start);
        }
        sink.add(doc);
    };
    std::size_t docBegin = 0;
    std::size_t lineBegin = 0;
    while (true) {
        const void* nl = std::memchr(stream.data() + lineBegin, '\n', stream.size() - lineBegin);
        const std::size_t lineEnd = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - stream.data())
                                       : stream.size();
        const std::string_view line = stream.substr(lineBegin, lineEnd - lineBegin);
        // As YAML and Helm read a document marker: at the very start of the line.
        if (line.starts_with("---") && text::trimRight(line) == "---") {
            flush(docBegin, lineBegin);
            docBegin = nl ? lineEnd + 1 : stream.size();
        }
        if (!nl) break;
        lineBegin = lineEnd + 1;
    }
    flush(docBegin, stream.size());
}

std::vector<std::string_view> splitDocs(std::string_view stream) {
    struct Collect final : DocSink {
        std::vector<std::string_view> docs;
        void add(std::string_view doc) override { docs.push_back(doc); }
    } collect;
    splitDocs(stream, collect);
    return std::move(collect.docs);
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

void Output::appendText(std::string_view text) { gathered_.append(text); }

void Output::appendPiece(std::string&& piece) {
    if (piece.size() < kSmall) {
        appendText(piece);
    } else {
        gathered_.handOver(std::move(piece));
    }
}

Result<void> Output::appendDocument(Pieces&& pieces) {
    std::uint64_t size = 0;
    for (const auto& p : pieces) size += p.size();
    if (size > documentLimit_ - documentBytes_) return Error(std::string(kOutOfMemory));
    documentBytes_ += size;
    if (documents_++ > 0) appendText("\n---\n");
    for (auto& p : pieces) appendPiece(std::move(p));
    return {};
}

bool outOfMemory(const Error& error) { return error.message() == kOutOfMemory; }

namespace {

// The documents of a stream, shared out by index as the split finds them: a worker that
// claims a document not found yet waits for it (or for the split's end, when there is no such
// document). Each result is joined to the output as soon as every document before it is, so
// that few results wait in memory; a failed document is never done, so nothing behind it is
// joined.
class DocumentJob final : public Job, public DocSink {
public:
    DocumentJob(const age::Identities& identities, Pool& pool, Output& out)
        : Job(SIZE_MAX), identities_(identities), pool_(pool), out_(out) {}

    // From the thread that splits.
    void add(std::string_view doc) override {
        found_.push_back(doc);
        // The first document at once, so that the workers start; then a few at a time, so that
        // the split takes the lock seldom.
        if (found_.size() >= (handedOut_ == 0 ? 1 : kHandOver)) handOver();
    }

    // The split is over (ended by a failure too: then without the documents not yet handed
    // over, and without allocating). No index past the last document is handed out.
    void end(bool complete) {
        if (complete) handOver();
        {
            std::lock_guard lock(docsMutex_);
            ended_ = true;
            endAt(docs_.size());
        }
        more_.notify_all();
    }

    Result<void> run(std::size_t i) override {
        std::string_view doc;
        {
            std::unique_lock lock(docsMutex_);
            if (i >= docs_.size() && !ended_) {
                ++waiting_;
                more_.wait(lock, [&] { return i < docs_.size() || ended_; });
                --waiting_;
            }
            if (i >= docs_.size()) return {};  // claimed before the split ended: no such document
            doc = docs_[i];
        }
        auto processed = processDoc(doc, identities_, &pool_);
        if (!processed) return processed.error();
        std::lock_guard lock(joinMutex_);
        if (done_.size() <= i) done_.resize(i + 1);
        done_[i] = std::move(*processed);
        while (joined_ < done_.size() && done_[joined_]) {
            // A document past the output's limit fails the run at this index: every document
            // up to the one joined has run without failure, so no lower index can fail.
            if (auto appended = out_.appendDocument(std::move(*done_[joined_])); !appended) return appended;
            done_[joined_].reset();
            ++joined_;
        }
        return {};
    }

private:
    static constexpr std::size_t kHandOver = 8;

    void handOver() {
        bool wake = false;
        {
            std::lock_guard lock(docsMutex_);
            docs_.insert(docs_.end(), found_.begin(), found_.end());
            wake = waiting_ > 0;
        }
        handedOut_ += found_.size();
        found_.clear();
        if (wake) more_.notify_all();
    }

    const age::Identities& identities_;
    Pool& pool_;
    Output& out_;
    // The splitting thread's own: documents found and not yet handed over.
    std::vector<std::string_view> found_;
    std::size_t handedOut_ = 0;
    // Guarded by docsMutex_.
    std::mutex docsMutex_;
    std::condition_variable more_;
    std::vector<std::string_view> docs_;
    bool ended_ = false;
    unsigned waiting_ = 0;
    // Guarded by joinMutex_.
    std::mutex joinMutex_;
    std::vector<std::optional<Pieces>> done_;
    std::size_t joined_ = 0;
};

}  // namespace

Result<void> processDocuments(std::string_view stream, const age::Identities& identities, unsigned threads,
                              Output& out) {
    if (threads > 1) {
        Pool pool(threads);
        DocumentJob job(identities, pool, out);
        pool.start(job);
        try {
            splitDocs(stream, job);
            job.end(true);
        } catch (...) {
            // Out of memory while splitting: the work already handed out still ends before
            // the job is gone.
            job.end(false);
            pool.wait(job);
            throw;
        }
        return pool.finish(job);
    }
    for (std::string_view doc : splitDocs(stream)) {
        auto processed = processDoc(doc, identities, nullptr);
        if (!processed) return processed.error();
        if (auto appended = out.appendDocument(std::move(*processed)); !appended) return appended;
    }
    return {};
}

Result<Pieces> processStream(std::string_view stream, std::string_view keyText, unsigned threads) {
    if (!hasMarker(stream)) return Pieces{std::string(stream)};
    auto identities = age::parseIdentities(keyText);
    if (!identities) return identities.error().wrap("parsing AGE private key");

    Output out(outputLimit(stream.size()));
    out.appendText("---\n");
    if (auto r = processDocuments(stream, *identities, threads, out); !r) return r.error();
    out.appendText("\n");
    return out.take();
}

Result<Pieces> ProcessManifests(std::string_view stream, std::string_view keyText, const Threads& threads) {
    const unsigned n = threadsFor(stream, threads);
    if (n > 1) {
        // Threads hold more at once than one thread does (documents in flight, their stacks).
        // A threaded run that runs out of memory has written nothing and freed all it held:
        // the run on one thread decides, so that result and message never depend on the
        // threads, and a higher memory limit never fails where a lower one succeeds. The
        // margin makes sure of the converse: where the threads succeed, so would one thread
        // (no room even for the margin: one thread alone).
        shareHeapUnderLimit();
        if (std::optional<AddressSpace> margin = AddressSpace::reserve(threadedMargin(stream.size()))) {
            // Run from a thread of its own: each thread's cache of freed blocks goes back to
            // the heap when it ends, so that none stays on top of the heap, where it would
            // keep the heap from shrinking before the run on one thread.
            struct Threaded {
                std::string_view stream, keyText;
                unsigned threads;
                std::optional<Result<Pieces>> result;  // none: it ran out of memory
            } run{stream, keyText, n, std::nullopt};
            const auto entry = [](void* p) -> void* {
                auto& r = *static_cast<Threaded*>(p);
                try {
                    r.result.emplace(processStream(r.stream, r.keyText, r.threads));
                } catch (const std::bad_alloc&) {
                }
                return nullptr;
            };
            if (std::optional<Thread> t = Thread::start(entry, &run)) {
                t->join();
            } else {
                entry(&run);
            }
            if (run.result) return std::move(*run.result);
        }
        trimHeap();
    }
    return processStream(stream, keyText, 1);
}

}  // namespace decrypt
