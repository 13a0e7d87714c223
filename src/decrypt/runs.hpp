// SPDX-License-Identifier: Apache-2.0
// The marked runs of an elided document as the walk decrypts them, and the work that decrypts
// them ahead on the pool while the document is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "age/age.hpp"
#include "decrypt/elide.hpp"
#include "decrypt/pool.hpp"
#include "decrypt/value.hpp"
#include "error.hpp"

namespace decrypt {

// With a pool, the runs are decrypted ahead, on the workers, while the calling thread reads
// the document; the walk then takes the results in its own order, so that it meets failures
// in that order. A run not decrypted ahead (a large one, one of a document read on one thread,
// or one behind a failure) is decrypted when the walk takes it. A marked string that is not a
// handle (one too short to be cut out) is the tree's own ciphertext, and so are the wrapped
// ones.
class Runs final : public Ciphertexts {
public:
    Runs(const Elided& elided, const age::Identities& identities, Pool* pool);
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;
    ~Runs();  // cancels the work ahead and waits for it; wipes plaintexts nobody took

    // Offers the work ahead to the pool's idle workers; finishAhead() joins in and waits.
    // cancelAhead(), when the elided reading is refused: nothing not yet started starts.
    void startAhead();
    void finishAhead();
    void cancelAhead();

    // A handle takes its run; any other string is decrypted as the tree's.
    Result<std::string> plaintextOf(std::string& value, age::Room room) override;

private:
    // The run's plaintext, or its failure; each run is taken once. A run decrypted ahead
    // has the room of base64 (the walk mode is not known then).
    Result<std::string> take(std::size_t run, age::Room room);

    class AheadJob final : public Job {
    public:
        explicit AheadJob(Runs& runs) : Job(runs.elided_.runs().size()), runs_(runs) {}
        Result<void> run(std::size_t i) override;

    private:
        Runs& runs_;
    };

    const Elided& elided_;
    Pool* pool_;
    std::vector<std::optional<Result<std::string>>> ahead_;
    std::optional<AheadJob> job_;
    bool started_ = false;
};

}  // namespace decrypt
