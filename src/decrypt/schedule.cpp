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
// - From a pipe (Overlapped), the documents go to the workers while the stream is still
//   arriving, as soon as the separator behind each has: once the values seen fill two
//   threads, on as many threads as they fill so far (the CPUs asked once the stream passes
//   kAskThreadsFrom, so that a run on one CPU stops counting early). Only the limit of the
//   written documents waits for the whole stream: until then no worker takes a document while
//   those joined pass the limit of the bytes read so far. Anything else (one thread, a key
//   that does not parse, too few values, bytes that must move) leaves the stream to the run
//   after the read.
// - Under a memory limit, a threaded run holds a margin of address space in reserve
//   (threadedMargin) and shares one heap; if it runs out of memory, the run on one thread
//   decides, so that outcome and message never depend on the threads and a higher limit never
//   fails where a lower one succeeds. The overlapped run is not made under an address-space
//   limit; if it runs out of memory, the run on one thread after the read decides as well.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <optional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "decrypt/thread.hpp"
#include "decrypt/value.hpp"

namespace decrypt {

namespace {

// Counts the values in s (raw markers and wrapped ones) from `pos` on, until `values`
// reaches `cap`, and leaves `pos` where the count goes on: for a stream still growing
// (not `whole`), a place too near its end to hold either marker whole waits for more. Where
// two bytes may begin one ("AG", "QU"), 16 places at a time tell: far fewer than where one
// byte may, above all in a long base64 value.
void countValues(std::string_view s, bool whole, std::size_t& pos, std::size_t& values, std::size_t cap) {
    constexpr std::size_t kLongest = std::max(age::kMarker.size(), kWrappedMarker.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    // Whether a value begins at i; false once the count is full, with pos behind it.
    const auto counted = [&](std::size_t i) {
        if (s.compare(i, age::kMarker.size(), age::kMarker) != 0 && s.compare(i, kWrappedMarker.size(), kWrappedMarker) != 0) {
            return true;
        }
        pos = i + 1;
        return ++values < cap;
    };
    std::size_t i = pos;
#if defined(__SSE2__)
    const __m128i a = _mm_set1_epi8('A'), g = _mm_set1_epi8('G'), q = _mm_set1_epi8('Q'), u = _mm_set1_epi8('U');
    for (; values < cap && i + 16 + kLongest <= s.size(); i += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i hits = _mm_or_si128(_mm_and_si128(_mm_cmpeq_epi8(first, a), _mm_cmpeq_epi8(second, g)),
                                          _mm_and_si128(_mm_cmpeq_epi8(first, q), _mm_cmpeq_epi8(second, u)));
        for (auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits)); mask != 0; mask &= mask - 1) {
            if (!counted(i + static_cast<std::size_t>(__builtin_ctz(mask)))) return;
        }
    }
#endif
    for (; values < cap && i < s.size() && (whole || i + kLongest <= s.size()); ++i) {
        if ((p[i] == 'A' || p[i] == 'Q') && !counted(i)) return;
    }
    pos = i;
}

// The threads that this many values fill: one at least, at most those allowed.
unsigned threadsForValues(std::size_t values, unsigned allowed) {
    return static_cast<unsigned>(std::clamp<std::size_t>(values / kValuesPerThread, 1, std::max(allowed, 1u)));
}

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

    // Hands the workers the documents found so far.
    void handOverFound() {
        if (!found_.empty()) handOver();
    }

    // While the stream is read, its size is not known, nor the limit of its written
    // documents: a worker takes no further document while those joined pass the limit of
    // the bytes read so far, which only grows. Once the read has ended, the limit itself.
    void readSoFar(std::size_t size) {
        bool wake = false;
        {
            std::lock_guard lock(docsMutex_);
            softLimit_ = outputLimit(size);
            wake = waiting_ > 0;
        }
        if (wake) more_.notify_all();
    }
    void limitDocuments(std::uint64_t limit) {
        std::lock_guard lock(joinMutex_);
        out_.limitDocuments(limit);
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
            const auto ready = [&] {
                return ended_ || (i < docs_.size() && joinedBytes_.load(std::memory_order_relaxed) <= softLimit_);
            };
            if (!ready()) {
                ++waiting_;
                more_.wait(lock, ready);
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
        joinedBytes_.store(out_.documentBytes(), std::memory_order_relaxed);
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
    std::uint64_t softLimit_ = UINT64_MAX;
    std::atomic<std::uint64_t> joinedBytes_{0};  // the output's document bytes, once joined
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

// The overlapped run's state. Before its documents go to the workers, only the values in
// the bytes so far are counted (as threadsForWork counts them); the CPUs and the environment are asked once they fill two threads or the
// stream passes kAskThreadsFrom.
struct Overlapped::State {
    State(std::string_view key, const Threads& t) : keyText(key), threads(t) {}

    // Counts the values up to the end of the bytes so far, as far as they can fill the threads.
    void count(std::string_view soFar, std::size_t cap) { countValues(soFar, false, counted, values, cap); }

    // Starts the work, once the values fill two threads: the stream holds the marker, so
    // the key text is parsed. Nothing starts on one thread or when the key does not parse
    // (finish() then gives what ProcessManifests gives).
    void begin() {
        if (allowed == 0) allowed = threadsAllowed(threads);
        if (allowed < 2) {
            stopped = true;
            return;
        }
        Result<age::Identities> parsed = age::parseIdentities(keyText);
        if (!parsed) {
            keyError.emplace(parsed.error().wrap("parsing AGE private key"));
            stopped = true;
            return;
        }
        identities.emplace(std::move(*parsed));
        out.emplace();
        out->appendText("---\n");
        pool.emplace(wanted());
        job.emplace(*identities, *pool, *out);
        pool->start(*job);
    }

    unsigned wanted() const { return threadsForValues(values, allowed); }

    // Ends the work begun; what it made is dropped.
    void halt() noexcept {
        if (job) {
            job->cancel();
            job->end(false);
            pool->wait(*job);
        }
        job.reset();
        pool.reset();
        out.reset();
        identities.reset();
        stopped = true;
    }

    std::string_view keyText;
    Threads threads;
    std::size_t counted = 0;  // the bytes counted
    std::size_t values = 0;
    unsigned allowed = 0;
    bool stopped = false;      // nothing more happens while the stream is read
    bool outOfMemory = false;  // the threads ran out of memory: one thread decides
    std::optional<Error> keyError;
    // Destroyed in reverse: the job before the pool whose workers run it.
    std::optional<age::Identities> identities;
    std::optional<Output> out;
    std::optional<Pool> pool;
    std::optional<DocumentJob> job;
    Splitter splitter;
};

Overlapped::Overlapped(std::string_view keyText, const Threads& threads)
    : state_(std::make_unique<State>(keyText, threads)) {}

Overlapped::~Overlapped() { state_->halt(); }

void Overlapped::grew(std::string_view soFar) {
    State& s = *state_;
    if (s.stopped) return;
    try {
        if (!s.job) {
            // Asked once the stream is large enough to be worth it, so that a run on one
            // thread stops counting early.
            if (s.allowed == 0 && soFar.size() >= kAskThreadsFrom) {
                s.allowed = threadsAllowed(s.threads);
                if (s.allowed < 2) {
                    s.stopped = true;
                    return;
                }
            }
            s.count(soFar, 2 * kValuesPerThread);
            if (s.values < 2 * kValuesPerThread) return;
            s.begin();
            if (!s.job) return;
        }
        // However many CPUs: no more threads than there is work to share among them.
        if (s.pool->threads() < s.allowed) {
            s.count(soFar, std::size_t{s.allowed} * kValuesPerThread);
            s.pool->grow(s.wanted());
        }
        s.job->readSoFar(soFar.size());
        s.splitter.feed(soFar, false, *s.job);
        s.job->handOverFound();
    } catch (const std::bad_alloc&) {
        s.outOfMemory = true;
        s.halt();
    }
}

void Overlapped::stop() noexcept { state_->halt(); }

bool Overlapped::begun() const { return state_->job.has_value(); }

Result<Pieces> Overlapped::finish(std::string_view stream) {
    State& s = *state_;
    if (s.keyError) return *s.keyError;
    if (s.job) {
        try {
            s.job->limitDocuments(outputLimit(stream.size()));
            s.job->readSoFar(stream.size());
            s.splitter.feed(stream, true, *s.job);
            s.job->end(true);
            Result<void> done = s.pool->finish(*s.job);
            // The documents joined before a failure passed the limit: that comes first.
            if (s.out->documentBytes() > outputLimit(stream.size())) return Error(std::string(kOutOfMemory));
            if (!done) return done.error();
            s.out->appendText("\n");
            return s.out->take();
        } catch (const std::bad_alloc&) {
            s.outOfMemory = true;
            s.halt();
        }
    }
    if (s.outOfMemory) {
        // As a threaded run that runs out of memory after the read: the run on one thread decides.
        trimHeap();
        return processStream(stream, s.keyText, 1);
    }
    return ProcessManifests(stream, s.keyText, s.threads);
}

unsigned threadsForWork(std::string_view stream, unsigned allowed) {
    // Counted only until the values fill the threads allowed; wrapped values count as well.
    std::size_t pos = 0, values = 0;
    countValues(stream, true, pos, values, std::size_t{std::max(allowed, 1u)} * kValuesPerThread);
    return threadsForValues(values, allowed);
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
