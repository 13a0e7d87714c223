// SPDX-License-Identifier: Apache-2.0
// Which work runs on which thread: the values of a document, and how many threads a stream
// is worth.
#include <algorithm>
#include <initializer_list>

#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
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

}  // namespace

Result<void> decryptAll(std::vector<Marked>& marked, Ciphertexts& ciphertexts, Pool* pool) {
    if (!pool || marked.size() < kMinValuesToShare) return decryptInOrder(marked, ciphertexts);
    ValueJob job(marked, ciphertexts);
    return pool->run(job);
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
