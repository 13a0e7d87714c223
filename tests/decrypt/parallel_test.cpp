// SPDX-License-Identifier: Apache-2.0
// Decryption on several threads gives what one thread gives: the same bytes, and on failure
// the same first failure in stream order, then walk order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decrypt/decrypt.hpp"
#include "decrypt/internal.hpp"
#include "decrypt/pool.hpp"
#include "helm_streams.hpp"
#include "support/age_writer.hpp"
#include "support/files.hpp"
#include "text/text.hpp"
#include "yaml/yaml.hpp"

namespace {

std::string key() { return support::testIdentityText(); }
std::string enc(std::string_view plaintext) { return support::encryptValue(plaintext); }

const std::string kBad = "AGE-ENC:Zm9v";  // valid base64, not an age file
// The part that the expected failures share; each case puts the place of the failing value in
// front of it.
const std::string kBadMsg = "AGE decrypt: failed to read header: parsing age header: file is empty";

// The outcome as one text: the output, or the error marked as such.
std::string outcome(std::string_view stream, unsigned threads) {
    auto r = decrypt::processStream(stream, key(), threads);
    return r ? decrypt::join(std::move(*r)) : "error: " + r.error().message();
}

// Scheduling differs from run to run; a few runs each give it room to.
void expectSameOnAnyThreads(const std::string& stream, const std::string& name, int runs = 3) {
    // One thread gives the reference text, which may be an error. A caller that needs a particular
    // result has to check it separately, because this helper only proves that the thread counts
    // agree.
    const std::string one = outcome(stream, 1);
    for (unsigned threads : {2u, 3u, 8u}) {
        for (int run = 0; run < runs; ++run) {
            const std::string many = outcome(stream, threads);
            // Comparing inside ASSERT_TRUE keeps gtest from printing both whole streams; 300
            // characters of each are shown instead. A failure leaves this helper only, not the
            // test that called it.
            ASSERT_TRUE(many == one) << name << " on " << threads << " threads: " << many.substr(0, 300)
                                     << "\nagainst one thread: " << one.substr(0, 300);
        }
    }
}

// A Secret whose data holds n values named k0000...; those at the positions in `bad` fail.
std::string secret(int n, const std::set<int>& bad, const std::set<int>& badInStringData = {}) {
    // The two sections are filled in one loop but joined with data first, so any failure in data
    // comes before any in stringData, whatever the positions.
    std::string data = "kind: Secret\ndata:\n";
    std::string stringData = "stringData:\n";
    for (int i = 0; i < n; ++i) {
        // Zero padding makes the order of names the order of numbers up to 9999, so the lowest bad
        // position comes first in the text and when sorted by name. Without it, k12 would sort
        // before k2.
        char name[8];
        std::snprintf(name, sizeof name, "k%04d", i);
        // The plaintext carries the position, so two results put in each other's place would
        // change the output.
        data += std::string("  ") + name + ": " + (bad.count(i) ? kBad : enc("d" + std::to_string(i))) + "\n";
        stringData += std::string("  ") + name + ": " + (badInStringData.count(i) ? kBad : enc("s")) + "\n";
    }
    return data + stringData;
}

// A Secret whose data holds n values, raw and wrapped in base64 by turns (as a chart's b64enc
// writes them); those at the positions in `bad` fail.
std::string mixedSecret(int n, const std::set<int>& bad, bool rawOnes = true) {
    std::string data = "kind: Secret\ndata:\n";
    for (int i = 0; i < n; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "k%04d", i);
        const std::string value = bad.count(i) ? kBad : enc("d" + std::to_string(i));
        data += std::string("  ") + name + ": " + (rawOnes && i % 2 == 0 ? value : text::base64Encode(value)) + "\n";
    }
    return data;
}

// A List of n values among its items, the one at `bad` failing, then an item whose kind is
// encrypted, then a failing value.
std::string listWithEncryptedKind(std::size_t n, int bad) {
    std::string s = "kind: List\nitems:\n";
    for (std::size_t i = 0; i < n; ++i) s += "- " + (static_cast<int>(i) == bad ? kBad : enc("e")) + "\n";
    return s + "- kind: " + enc("Secret") + "\n- " + kBad + "\n";
}

// The value that can fail is the middle one of three list items, so its error starts with "index
// 1: ". The item after it is good in either case.
std::string plainDoc(int i, bool bad = false) {
    return "kind: ConfigMap\nmetadata:\n  name: c" + std::to_string(i) + "\nlist:\n- x\n- " +
           (bad ? kBad : enc("v" + std::to_string(i))) + "\n- " + enc("w") + "\n";
}

std::string join(const std::vector<std::string>& docs) {
    std::string s;
    for (const auto& d : docs) s += "---\n# Source: chart/t.yaml\n" + d;
    return s;
}

TEST(Parallel, SameOutputAndFirstErrorAsOneThread) {
    std::vector<std::string> manyDocs;
    for (int i = 0; i < 40; ++i) manyDocs.push_back(i % 7 == 3 ? std::string("plain: doc\n") : plainDoc(i));
    const struct {
        std::string name, stream, want;  // want: the first error, or empty when the run succeeds
    } cases[] = {
        {"one Secret, all good", secret(60, {}), ""},
        {"first value fails", secret(60, {0}), "Secret.data: field \"k0000\": " + kBadMsg},
        {"middle value fails", secret(60, {31}), "Secret.data: field \"k0031\": " + kBadMsg},
        {"last value fails", secret(60, {59}), "Secret.data: field \"k0059\": " + kBadMsg},
        {"several fail: the first in walk order", secret(60, {44, 12, 13, 58}),
         "Secret.data: field \"k0012\": " + kBadMsg},
        {"data before stringData", secret(60, {50}, {2}), "Secret.data: field \"k0050\": " + kBadMsg},
        {"stringData after good data", secret(60, {}, {7, 40}), "Secret.stringData: field \"k0007\": " + kBadMsg},
        {"many documents, all good", join(manyDocs), ""},
        // Documents reach the workers a few at a time while the stream is still being split.
        {"fewer documents than a hand-over, failing last", join({plainDoc(0), plainDoc(1), plainDoc(2, true)}),
         "index 1: " + kBadMsg},
        {"failure past the first hand-overs",
         join([] {
             std::vector<std::string> d;
             for (int i = 0; i < 30; ++i) d.push_back(i == 27 ? secret(3, {1}) : plainDoc(i, i == 25));
             return d;
         }()),
         "index 1: " + kBadMsg},
        {"empty documents between separators, the last of hundreds failing",
         "---\n---\n" + join([] {
             std::vector<std::string> d;
             for (int i = 0; i < 300; ++i) d.push_back(i % 50 == 7 ? std::string("---\n") : plainDoc(i, i == 299));
             return d;
         }()),
         "index 1: " + kBadMsg},
        {"failure in the first document", join({plainDoc(0, true), plainDoc(1), plainDoc(2, true)}),
         "index 1: " + kBadMsg},
        {"failure after good documents, before others",
         join({plainDoc(0), secret(20, {}), plainDoc(2), plainDoc(3, true), plainDoc(4), secret(20, {3}), plainDoc(6)}),
         "index 1: " + kBadMsg},
        {"later failing documents lose to an earlier one",
         join({plainDoc(0), secret(30, {}, {29}), secret(30, {0}), plainDoc(3, true)}),
         "Secret.stringData: field \"k0029\": " + kBadMsg},
        {"text substitution failure among walked documents",
         join({plainDoc(0), "- " + enc("a") + "\n- " + kBad + "\n", plainDoc(2, true)}), "text substitution: " + kBadMsg},
        {"Secret refused by text substitution",
         join({plainDoc(0), secret(10, {}), "kind: Secret\nkind: Secret\ndata:\n  a: " + enc("x") + "\n", plainDoc(3, true)}),
         "text substitution: a Secret that does not read as YAML cannot be decrypted safely"},
        {"past the first batch of a walk", "l:\n" + [] {
             std::string s;
             for (std::size_t i = 0; i < decrypt::kBatch + 8; ++i) {
                 s += "- " + (i == decrypt::kBatch + 2 || i == decrypt::kBatch + 5 ? kBad : enc("e")) + "\n";
             }
             return s;
         }(),
         "index " + std::to_string(decrypt::kBatch + 2) + ": " + kBadMsg},
        {"an encrypted kind past the first batch", listWithEncryptedKind(decrypt::kBatch + 3, -1),
         "kind: an encrypted kind cannot be decrypted safely"},
        {"a failing value before an encrypted kind, past the first batch",
         listWithEncryptedKind(decrypt::kBatch + 3, static_cast<int>(decrypt::kBatch) + 1),
         "index " + std::to_string(decrypt::kBatch + 1) + ": " + kBadMsg},
        {"raw and wrapped values", mixedSecret(60, {}), ""},
        {"only wrapped values", mixedSecret(60, {}, false), ""},
        {"a wrapped value fails", mixedSecret(60, {37}), "Secret.data: field \"k0037\": " + kBadMsg},
        {"a raw value fails before a wrapped one", mixedSecret(60, {44, 21, 30}), "Secret.data: field \"k0021\": " + kBadMsg},
        {"a wrapped value fails before a raw one", mixedSecret(60, {50, 9, 40}), "Secret.data: field \"k0009\": " + kBadMsg},
        {"only wrapped values, one fails", mixedSecret(60, {58, 17}, false), "Secret.data: field \"k0017\": " + kBadMsg},
        {"sequence positions", "l:\n" + [] {
             std::string s;
             for (int i = 0; i < 50; ++i) s += "- " + (i == 17 || i == 33 ? kBad : enc("e")) + "\n";
             return s;
         }(),
         "index 17: " + kBadMsg},
    };
    for (const auto& c : cases) {
        const std::string one = outcome(c.stream, 1);
        if (c.want.empty()) {
            EXPECT_EQ(one.find("error: "), std::string::npos) << c.name << ": " << one.substr(0, 200);
            EXPECT_EQ(one.find("AGE-ENC:"), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(one, "error: " + c.want) << c.name;
        }
        expectSameOnAnyThreads(c.stream, c.name);
    }
}

// Real charts, every mapping document given a value, and then one document made to fail: at
// the start, in the middle and at the end of the stream.
TEST(Parallel, RealHelmStreamsWithInjectedValues) {
    const auto streams = helm_streams::all();
    if (!streams) GTEST_SKIP() << "helm-streams test data absent";
    int checked = 0;
    for (const auto& [name, stream] : *streams) {
        const helm_streams::Injected injected = helm_streams::inject(stream, [](const yaml::Mapping&) { return true; });
        const std::vector<std::size_t>& mappings = injected.given;
        if (mappings.size() < 2) continue;
        expectSameOnAnyThreads(injected.joined(), name, 1);
        for (std::size_t at : {mappings.front(), mappings[mappings.size() / 2], mappings.back()}) {
            helm_streams::Injected failing = injected;
            failing.docs[at] = "zz-bad: " + kBad + "\n" + failing.docs[at];
            const std::string s = failing.joined();
            ASSERT_EQ(outcome(s, 1).substr(0, 22), "error: field \"zz-bad\":") << name << " document " << at;
            expectSameOnAnyThreads(s, name + " failing at document " + std::to_string(at), 1);
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

TEST(Parallel, ThreadsAreAskedOnlyForStreamsWithEnoughValues) {
    std::atomic<int> asked{0};
    std::vector<std::string> looked;
    decrypt::Threads threads{[&] {
                                 ++asked;
                                 return 4u;
                             },
                             [&](std::string_view name) {
                                 looked.emplace_back(name);
                                 return std::string("3");
                             }};
    const std::string one = "a: " + enc("x") + "\n";
    auto small = decrypt::ProcessManifests(one, key(), threads);
    ASSERT_TRUE(small);
    EXPECT_EQ(decrypt::join(std::move(*small)), "---\na: x\n");
    EXPECT_EQ(asked, 0);
    EXPECT_TRUE(looked.empty());

    const std::string big = secret(static_cast<int>(decrypt::kValuesPerThread), {});
    auto r = decrypt::ProcessManifests(big, key(), threads);
    ASSERT_TRUE(r);
    EXPECT_EQ(decrypt::join(std::move(*r)), outcome(big, 1));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(looked, std::vector<std::string>{"TESSERMOOR_THREADS"});
}

// Only plain digits that fit the type set a cap. A sign, a blank, a fraction, a word or an
// overflowing number gives 0, the same as an empty value, so a malformed setting leaves the count
// uncapped.
TEST(Parallel, ThreadLimitFromTheEnvironment) {
    const struct {
        std::string value;
        unsigned want;  // 0: no cap
    } cases[] = {
        {"", 0}, {"1", 1}, {"2", 2}, {"16", 16}, {"0", 0}, {"-1", 0}, {" 2", 0}, {"2 ", 0}, {"two", 0},
        {"1.5", 0}, {"+3", 0}, {"99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt::threadLimit(c.value), c.want) << c.value;
    }
}

// Every index before the first failing one runs exactly once; nothing behind a known failure
// needs to, and the lowest failure is always among those that ran.
class RecordingJob final : public decrypt::Job {
public:
    // The counters are atomic because several threads may run indexes at once. failing_ is only
    // read during the run and needs no lock, while failed_ grows under mutex_ and is read by the
    // test after the pool has returned.
    RecordingJob(std::size_t n, std::set<std::size_t> failing) : Job(n), ran_(n), failing_(std::move(failing)) {}
    Result<void> run(std::size_t i) override {
        ++ran_[i];
        if (!failing_.count(i)) return {};
        std::lock_guard lock(mutex_);
        failed_.insert(i);
        return Error("failed at " + std::to_string(i));
    }
    std::vector<std::atomic<int>> ran_;
    std::set<std::size_t> failing_;
    std::mutex mutex_;
    std::set<std::size_t> failed_;
};

TEST(Pool, FirstFailureAlwaysRuns) {
    for (unsigned threads : {1u, 2u, 4u}) {
        // One pool serves all five jobs in turn, so a failure that left state behind in it would
        // show in the next job.
        decrypt::Pool pool(threads);
        for (const std::set<std::size_t>& failing :
             {std::set<std::size_t>{}, {0}, {999}, {500, 20, 21}, {3, 700}}) {
            RecordingJob job(1000, failing);
            const Result<void> r = pool.run(job);
            // The set is sorted, so its first element is the lowest failure: 20 for {500, 20, 21}.
            // Indexes 0 to 20 must then have run once. Without failures the value is 1000, and the
            // check below covers every index.
            const std::size_t first = failing.empty() ? 1000 : *failing.begin();
            EXPECT_EQ(r ? "" : r.error().message(), failing.empty() ? "" : "failed at " + std::to_string(first));
            for (std::size_t i = 0; i < 1000; ++i) {
                if (i <= first) {
                    ASSERT_EQ(job.ran_[i], 1) << i;
                } else {
                    // An index behind the failure may have started before that failure was known,
                    // so either none or one run is right, but never two.
                    ASSERT_LE(job.ran_[i], 1) << i;
                }
            }
            if (!failing.empty()) {
                EXPECT_EQ(*job.failed_.begin(), first);
            }
        }
    }
}

// A thread that waits for a job does the work that the job's own work opened (a document's
// values job) while it waits. One worker claims the document; the caller reaches its wait
// while the document's values job is open, and the worker holds off until the caller has
// either taken part in the values or gone to sleep, so the counts show which, however the
// threads are scheduled.
class Latch {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    void await() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

struct WaitingThread {
    decrypt::Pool pool{2};
    const std::thread::id caller = std::this_thread::get_id();
    Latch documentClaimed, valuesOpen, callerAsleep;
    std::atomic<int> valuesByCaller{0}, valuesByWorker{0};
};

class ValuesJob final : public decrypt::Job {
public:
    ValuesJob(WaitingThread& w, std::size_t n) : Job(n), w_(w) {}
    Result<void> run(std::size_t) override {
        ++(std::this_thread::get_id() == w_.caller ? w_.valuesByCaller : w_.valuesByWorker);
        return {};
    }

private:
    WaitingThread& w_;
};

class OneDocumentJob final : public decrypt::Job {
public:
    OneDocumentJob(WaitingThread& w, std::size_t values) : Job(1), w_(w), values_(values) {}
    Result<void> run(std::size_t) override {
        w_.documentClaimed.open();
        ValuesJob values(w_, values_);
        w_.pool.start(values);
        w_.valuesOpen.open();
        w_.callerAsleep.await();
        return w_.pool.finish(values);
    }

private:
    WaitingThread& w_;
    std::size_t values_;
};

TEST(Pool, WaitingThreadDoesTheValuesItsJobOpened) {
    WaitingThread w;
    w.pool.onIdleWait(
        [](void* p) {
            auto& state = *static_cast<WaitingThread*>(p);
            if (std::this_thread::get_id() == state.caller) state.callerAsleep.open();
        },
        &w);
    OneDocumentJob document(w, 50);
    w.pool.start(document);
    w.documentClaimed.await();  // by the worker: the caller has not joined in yet
    w.valuesOpen.await();
    ASSERT_TRUE(w.pool.finish(document));
    EXPECT_EQ(w.valuesByCaller, 50);
    EXPECT_EQ(w.valuesByWorker, 0);
}

// Each index runs a whole inner job on the same pool, from inside a task of that pool. If callers
// only waited for free threads, the pool would stall as soon as all of them were in here.
class NestingJob final : public decrypt::Job {
public:
    NestingJob(decrypt::Pool& pool, std::size_t n) : Job(n), pool_(pool), ran_(n * n) {}
    Result<void> run(std::size_t i) override {
        RecordingJob inner(ran_.size() / size(), {});
        if (auto r = pool_.run(inner); !r) return r;
        // Each outer index owns its own slice of the counters: with n = 40, i = 2 and j = 5 add to
        // slot 85. The inner job has ended by then, so its counters are final.
        for (std::size_t j = 0; j < inner.ran_.size(); ++j) ran_[i * inner.ran_.size() + j] += inner.ran_[j];
        return {};
    }
    // Recovers n from the n * n counters: 1600 gives 40.
    std::size_t size() const { return static_cast<std::size_t>(std::sqrt(static_cast<double>(ran_.size()))); }
    decrypt::Pool& pool_;
    std::vector<std::atomic<int>> ran_;
};

TEST(Pool, NestedJobs) {
    decrypt::Pool pool(3);
    NestingJob job(pool, 40);
    ASSERT_TRUE(pool.run(job));
    // A slot is 1 only if its outer and its inner index each ran exactly once.
    for (const auto& r : job.ran_) ASSERT_EQ(r, 1);
}

class ThrowingJob final : public decrypt::Job {
public:
    explicit ThrowingJob(std::size_t n) : Job(n) {}
    Result<void> run(std::size_t i) override {
        // Thrown on whichever thread takes index 77, the exception has to be carried over to the
        // thread that called run().
        if (i == 77) throw std::bad_alloc();
        return {};
    }
};

TEST(Pool, ExceptionReachesTheCaller) {
    for (unsigned threads : {1u, 2u, 4u}) {
        decrypt::Pool pool(threads);
        ThrowingJob job(200);
        EXPECT_THROW((void)pool.run(job), std::bad_alloc);
    }
}

// Errors and exceptions (out of memory) alike: the failure of the lowest index is the one
// given, whichever thread met which first.
class MixedJob final : public decrypt::Job {
public:
    // An index at or past the job's size is never reached, so 1000 in a job of 100 switches that
    // kind of failure off.
    MixedJob(std::size_t n, std::size_t errorAt, std::size_t throwAt) : Job(n), errorAt_(errorAt), throwAt_(throwAt) {}
    Result<void> run(std::size_t i) override {
        // On several threads, the later failure is met first.
        if (i == std::min(errorAt_, throwAt_)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i == throwAt_) throw std::bad_alloc();
        if (i == errorAt_) return Error("error");
        return {};
    }

private:
    std::size_t errorAt_, throwAt_;
};

TEST(Pool, FirstFailureInIndexOrderWhetherErrorOrException) {
    const struct {
        std::size_t errorAt, throwAt;
        // throws is true where throwAt is the lower index. The pairs 0 and 1 put both failures
        // next to each other, where two threads are likely to hold them at the same time.
        bool throws;
    } cases[] = {{10, 90, false}, {90, 10, true}, {0, 1, false}, {1, 0, true}, {50, 1000, false}, {1000, 50, true}};
    for (unsigned threads : {1u, 2u, 4u}) {
        decrypt::Pool pool(threads);
        for (const auto& c : cases) {
            // Which thread meets its failure first varies, so each pair is tried five times.
            for (int run = 0; run < 5; ++run) {
                MixedJob job(100, c.errorAt, c.throwAt);
                if (c.throws) {
                    EXPECT_THROW((void)pool.run(job), std::bad_alloc) << c.errorAt << " " << c.throwAt;
                } else {
                    const Result<void> r = pool.run(job);
                    ASSERT_FALSE(r) << c.errorAt << " " << c.throwAt;
                    EXPECT_EQ(r.error().message(), "error");
                }
            }
        }
    }
}

TEST(Pool, CancelledJobStartsNothingMore) {
    for (unsigned threads : {1u, 2u, 4u}) {
        decrypt::Pool pool(threads);
        RecordingJob job(1000, {});
        // Cancelling before the run leaves no index started, so the counts must be exactly 0. The
        // pool still reports success, so a caller cannot learn of the cancelling from the result.
        job.cancel();
        EXPECT_TRUE(pool.run(job));
        for (const auto& r : job.ran_) ASSERT_EQ(r, 0);
    }
}

// TESSERMOOR_THREADS caps the threads the run is given, below the CPUs and the work: 1 keeps
// a stream with work for many threads on the calling thread.
TEST(Parallel, ThreadCapReachesTheRun) {
    std::string stream;
    for (int i = 0; i < 200; ++i) stream += "k" + std::to_string(i) + ": " + kBad + "\n";
    const struct {
        unsigned cpus;
        std::string variable;
        unsigned want;
    } cases[] = {
        {15, "1", 1}, {15, "2", 2}, {15, "7", 7}, {15, "15", 15}, {15, "64", 15}, {1, "8", 1},
        {15, "", 15}, {15, "0", 15}, {15, "x", 15}, {64, "", 200 / static_cast<unsigned>(decrypt::kValuesPerThread)},
    };
    for (const auto& c : cases) {
        const decrypt::Threads threads{[&] { return c.cpus; },
                                       [&](std::string_view name) {
                                           return name == decrypt::kThreadsVariable ? c.variable : std::string();
                                       }};
        EXPECT_EQ(decrypt::threadsFor(stream, threads), c.want) << c.cpus << " CPUs, " << c.variable;
    }
}

// A stream just over the threshold starts few threads, however many CPUs are allowed.
TEST(Parallel, ThreadsBoundedByTheWork) {
    const auto values = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "k" + std::to_string(i) + ": " + kBad + "\n";
        return s;
    };
    const auto wrapped = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "w" + std::to_string(i) + ": " + text::base64Encode(kBad) + "\n";
        return s;
    };
    const struct {
        std::string stream;
        unsigned allowed, want;
    } cases[] = {
        {values(16), 64, 2},
        {values(16), 1, 1},
        {values(3), 64, 1},
        {values(100), 64, 100 / static_cast<unsigned>(decrypt::kValuesPerThread)},
        {values(100), 4, 4},
        // A value a chart wrapped in base64 is work too.
        {wrapped(16), 64, 2},
        {values(8) + wrapped(8), 64, 2},
        {wrapped(7), 64, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decrypt::threadsForWork(c.stream, c.allowed), c.want) << c.stream.substr(0, 40) << " " << c.allowed;
    }
    // Wherever the values stand, after bytes that nearly begin one, up to the last byte.
    for (std::size_t pad = 0; pad < 40; ++pad) {
        for (const std::string& decoy : {std::string(pad, 'A'), std::string(pad, 'Q'), [&] {
                 std::string d;
                 while (d.size() < pad) d += "AGQUAGE-QUdF";
                 return d.substr(0, pad);
             }()}) {
            std::string marks;
            for (int i = 0; i < 16; ++i) marks += (i % 2 ? std::string(kBad).substr(0, 8) : text::base64Encode(kBad).substr(0, 10));
            EXPECT_EQ(decrypt::threadsForWork(decoy + marks, 64), 2u) << pad << " " << decoy;
            EXPECT_EQ(decrypt::threadsForWork(decoy + marks.substr(0, marks.size() - 1), 64), 1u) << pad << " " << decoy;
        }
    }
}

}  // namespace

namespace {

// Every way of cutting the stream into three parts: the splitter hands on the documents that
// splitDocs finds, whether a part ends inside a separator line, before its line feed, or
// inside a line that only its last byte makes no separator.
TEST(Splitter, AnyPartsGiveTheDocumentsOfTheWhole) {
    const std::string streams[] = {
        "---\na: 1\n---\nb: 2\n",
        "a: 1\n---\n----\n---x\n--- \r\nb: 2\n--\n-\n---",
        "\n\n---\n---\n  a: 1  \n\n---\r\nb\r\n\r\n---   \nc",
        "---\n# Source: x\nkind: ConfigMap\n---\n\n",
        "----\n---",
        "",
    };
    struct Collect final : decrypt::DocSink {
        std::vector<std::string_view> docs;
        void add(std::string_view doc) override { docs.push_back(doc); }
    };
    for (const std::string& stream : streams) {
        const std::vector<std::string_view> whole = decrypt::splitDocs(stream);
        for (std::size_t i = 0; i <= stream.size(); ++i) {
            for (std::size_t j = i; j <= stream.size(); ++j) {
                Collect got;
                decrypt::Splitter splitter;
                splitter.feed(std::string_view(stream).substr(0, i), false, got);
                splitter.feed(std::string_view(stream).substr(0, j), false, got);
                splitter.feed(stream, true, got);
                ASSERT_EQ(got.docs, whole) << text::quote(stream) << " cut at " << i << " and " << j;
            }
        }
    }
}

// The stream given to an overlapped run in parts (each cut the end of a part), as a pipe
// hands it over, then finished: the outcome as one text, and whether the documents went to
// the workers while it was read.
struct Overlap {
    std::string outcome;
    bool begun;
};
Overlap overlapped(std::string_view stream, std::string_view keyText, const std::vector<std::size_t>& cuts,
                   unsigned cpus, std::size_t stopAt = SIZE_MAX) {
    decrypt::Overlapped run(keyText, decrypt::Threads{[=] { return cpus; }, {}});
    for (const std::size_t cut : cuts) {
        if (cut == stopAt) run.stop();
        run.grew(stream.substr(0, std::min(cut, stream.size())));
    }
    const bool begun = run.begun();
    auto r = run.finish(stream);
    return {r ? decrypt::join(std::move(*r)) : "error: " + r.error().message(), begun};
}

// Cuts every `step` bytes, and at the middle of every separator line.
std::vector<std::size_t> cutsOf(std::string_view stream, std::size_t step) {
    std::vector<std::size_t> cuts;
    for (std::size_t at = step; at < stream.size(); at += step) cuts.push_back(at);
    for (std::size_t at = stream.find("\n---\n"); at != std::string_view::npos; at = stream.find("\n---\n", at + 1)) {
        cuts.push_back(at + 3);
    }
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

// Documents processed while the stream arrives give what the run after the whole read gives
// on one thread: the bytes, or the first failure in stream order (a later document may fail
// first in time); a key that does not parse fails the run before any document; the output
// bound is the whole stream's, judged once it is all read.
TEST(Overlapped, SameAsOneThreadAfterTheRead) {
    std::vector<std::string> docs;
    for (int i = 0; i < 24; ++i) docs.push_back(i % 7 == 3 ? std::string("plain: doc\n") : plainDoc(i));
    const std::string good = join(docs);
    const auto failingAt = [&](std::set<int> bad) {
        std::vector<std::string> d;
        for (int i = 0; i < 24; ++i) d.push_back(bad.count(i) ? plainDoc(i, true) : docs[static_cast<std::size_t>(i)]);
        return join(d);
    };
    // Many documents each written far larger than its text: within the bound of the whole
    // stream, though past that of every part before the last.
    std::string list = "[x", aliases = "[*a";
    for (int i = 1; i < 200; ++i) list += ", x";
    for (int i = 1; i < 50; ++i) aliases += ", *a";
    const std::string grows = "a: &a " + list + "]\nb: " + aliases + "]\nc: " + enc("pw") + "\n";
    const auto growing = [&](int n, int badAt) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "---\n" + (i == badAt ? "a: 1\nc: " + kBad + "\n" : grows);
        return s;
    };
    const struct {
        std::string name, stream, keyText;
        bool begins;  // the documents go to the workers before the read ends
    } cases[] = {
        {"all good", good, key(), true},
        {"one failing document", failingAt({20}), key(), true},
        {"the first failure in stream order", failingAt({19, 11, 22}), key(), true},
        {"a failure in the first part", failingAt({0, 23}), key(), true},
        {"a key that does not parse", failingAt({5}), "AGE-SECRET-KEY-1NOTAKEY", false},
        {"an empty key", good, "", false},
        {"too few values to share", join({plainDoc(0), plainDoc(1, true)}), key(), false},
        {"within the whole stream's output bound", growing(5, -1) + join(std::vector<std::string>(8, plainDoc(0))), key(),
         true},
        {"past the output bound", growing(24, -1), key(), true},
        {"past the output bound, a failure behind it", growing(30, 25), key(), true},
        {"a failure before the output bound is reached", growing(30, 4), key(), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto one = decrypt::processStream(c.stream, c.keyText, 1);
        const std::string want = one ? decrypt::join(std::move(*one)) : "error: " + one.error().message();
        for (const std::size_t step : {std::size_t{97}, c.stream.size() / 5, c.stream.size()}) {
            const std::vector<std::size_t> cuts = cutsOf(c.stream, step);
            for (const unsigned cpus : {1u, 8u}) {
                const Overlap got = overlapped(c.stream, c.keyText, cuts, cpus);
                EXPECT_EQ(got.outcome, want) << cpus << " CPUs, parts of " << step;
                EXPECT_EQ(got.begun, c.begins && cpus > 1) << cpus << " CPUs, parts of " << step;
            }
            // Bytes that move halfway (a stream past the span kept for it) drop what was begun.
            if (step == 97) {
                const Overlap moved = overlapped(c.stream, c.keyText, cuts, 8, cuts[cuts.size() / 2]);
                EXPECT_EQ(moved.outcome, want) << "moved, parts of " << step;
                EXPECT_FALSE(moved.begun);
            }
        }
    }
}

// A run whose read fails is dropped without finish(): the work begun stops, nothing leaks
// (under the sanitizers), whatever the documents would have given.
TEST(Overlapped, DroppedWhileDocumentsAreProcessed) {
    std::vector<std::string> docs;
    for (int i = 0; i < 60; ++i) docs.push_back(plainDoc(i, i == 45));
    const std::string stream = join(docs);
    const std::string keyText = key();
    for (const std::size_t end : {stream.size() / 3, stream.size() - 1}) {
        decrypt::Overlapped run(keyText, decrypt::Threads{[] { return 8u; }, {}});
        for (const std::size_t cut : cutsOf(stream.substr(0, end), 512)) run.grew(std::string_view(stream).substr(0, cut));
        EXPECT_TRUE(run.begun()) << end;
    }
}

}  // namespace
