// SPDX-License-Identifier: Apache-2.0
// Which work runs on which thread: the values of a document, the documents of a stream, and
// how many threads a stream is worth.
#include <algorithm>
#include <mutex>
#include <optional>

#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"

namespace decrypt {

namespace {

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

}  // namespace

Result<void> decryptAll(std::vector<Marked>& marked, const age::Identity& identity, Pool* pool, Runs* runs) {
    if (!pool || marked.size() < kMinValuesToShare) return decryptInOrder(marked, identity, runs);
    ValueJob job(marked, identity, runs);
    return pool->run(job);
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
        auto processed = processDoc(docs_[i], identity_, &pool_);
        if (!processed) return processed.error();
        std::lock_guard lock(mutex_);
        done_[i] = std::move(*processed);
        while (joined_ < done_.size() && done_[joined_]) {
            if (joined_ > 0) out_.appendText("\n---\n");
            // A document past the output's limit fails the run at this index: every document
            // up to the one joined has run without failure, so no lower index can fail.
            if (auto appended = out_.appendDocument(std::move(*done_[joined_])); !appended) return appended;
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

}  // namespace

Result<void> processDocuments(const std::vector<std::string_view>& docs, const age::Identity& identity,
                              unsigned threads, Output& out) {
    if (threads > 1) {
        Pool pool(threads);
        DocumentJob job(docs, identity, pool, out);
        return pool.run(job);
    }
    bool first = true;
    for (std::string_view doc : docs) {
        auto processed = processDoc(doc, identity, nullptr);
        if (!processed) return processed.error();
        if (!first) out.appendText("\n---\n");
        first = false;
        if (auto appended = out.appendDocument(std::move(*processed)); !appended) return appended;
    }
    return {};
}

unsigned threadsForWork(std::string_view stream, unsigned allowed) {
    // Counted only until the values fill the threads allowed.
    std::size_t values = 0;
    for (std::size_t pos = 0; values / kValuesPerThread < allowed && (pos = stream.find(age::kMarker, pos)) != std::string_view::npos;
         pos += age::kMarker.size()) {
        ++values;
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

unsigned threadsFor(std::string_view stream, const Threads& threads) {
    if (threadsForWork(stream, 2) < 2) return 1;
    unsigned n = threads.cpus ? threads.cpus() : 1;
    if (threads.lookupEnv) {
        if (unsigned cap = threadLimit(threads.lookupEnv(kThreadsVariable)); cap > 0) n = std::min(n, cap);
    }
    // However many CPUs: no more threads than there is work to share among them.
    return threadsForWork(stream, n);
}

}  // namespace decrypt
