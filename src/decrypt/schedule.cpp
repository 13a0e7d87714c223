// SPDX-License-Identifier: Apache-2.0
// Which work runs on which thread. The policy, all of it here:
//
// - A stream runs on one thread unless its values fill two threads (kValuesPerThread values
//   a thread: starting one costs about what a value costs); then on as many threads as its
//   values fill, at most the CPUs the process may use, capped by TESSERMOOR_THREADS.
// - With threads, the documents are handed to the workers as the split finds them (the first
//   at once, then kDocumentsPerHandOver at a time) and joined to the output in stream order
//   as soon as every document before them is done. A document with kMinValuesToShare values
//   or more shares them out: its runs of at most kDecryptAheadMax bytes are decrypted ahead while its
//   text is read, the rest as the walk meets them.
// - No thread idles while work it waits for is open: a thread that waits for a job helps with
//   the jobs that job's work opened (a document's values), never with unrelated documents,
//   whose waits would nest inside its own and hold their memory at once (pool.cpp).
// - Standard input, when it is a large regular file, is read in parts on the threads allowed
//   (threadsAllowed), so that the faults of the fresh memory it fills are shared out; not
//   under an address-space limit (platform_posix.cpp).
// - Under a memory limit, a threaded run holds a margin of address space in reserve
//   (threadedMargin) and shares one heap; if it runs out of memory, the run on one thread
//   decides, so that outcome and message never depend on the threads and a higher limit never
//   fails where a lower one succeeds.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <new>
#include <optional>

#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "decrypt/thread.hpp"
#include "decrypt/value.hpp"

namespace decrypt {

namespace {

// Decrypts the marked values one after another; the first failure ends it.
Result<void> decryptInOrder(std::vector<Marked>& marked, Ciphertexts& ciphertexts) {
    for (Marked& m : marked) {
        if (auto r = decryptMarked(m, ciphertexts); !r) return r;
    }
    return {};
}

// The marked values of one document, shared out by index.
class ValueJob final : public Job {
public:
    ValueJob(std::vector<Marked>& marked, Ciphertexts& ciphertexts)
        : Job(marked.size()), marked_(marked), ciphertexts_(ciphertexts) {}

    Result<void> run(std::size_t i) override { return decryptMarked(marked_[i], ciphertexts_); }

private:
    std::vector<Marked>& marked_;
    Ciphertexts& ciphertexts_;
};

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
        // The first document at once, so that the workers start; then a few at a time.
        if (found_.size() >= (handedOut_ == 0 ? 1 : kDocumentsPerHandOver)) handOver();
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

Result<void> decryptAll(std::vector<Marked>& marked, Ciphertexts& ciphertexts, Pool* pool) {
    if (!pool || marked.size() < kMinValuesToShare) return decryptInOrder(marked, ciphertexts);
    ValueJob job(marked, ciphertexts);
    return pool->run(job);
}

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

Result<Pieces> processOnThreads(std::string_view stream, std::string_view keyText, unsigned n) {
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

unsigned threadsForWork(std::string_view stream, unsigned allowed) {
    // Counted only until the values fill the threads allowed; wrapped values count as well.
    std::size_t values = 0;
    for (const std::string_view marker : {age::kMarker, kWrappedMarker}) {
        for (std::size_t pos = 0; values / kValuesPerThread < allowed && (pos = stream.find(marker, pos)) != std::string_view::npos;
             pos += marker.size()) {
            ++values;
        }
    }
    return static_cast<unsigned>(std::clamp<std::size_t>(values / kValuesPerThread, 1, std::max(allowed, 1u)));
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

unsigned threadsAllowed(const Threads& threads) {
    unsigned n = threads.cpus ? threads.cpus() : 1;
    if (threads.lookupEnv) {
        if (unsigned cap = threadLimit(threads.lookupEnv(kThreadsVariable)); cap > 0) n = std::min(n, cap);
    }
    return std::max(n, 1u);
}

unsigned threadsFor(std::string_view stream, const Threads& threads) {
    if (threadsForWork(stream, 2) < 2) return 1;
    // However many CPUs: no more threads than there is work to share among them.
    return threadsForWork(stream, threadsAllowed(threads));
}

}  // namespace decrypt
