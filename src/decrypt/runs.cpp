// SPDX-License-Identifier: Apache-2.0
#include "decrypt/runs.hpp"

#include <string_view>
#include <utility>

#include "decrypt/internal.hpp"
#include "secret/secret.hpp"

namespace decrypt {

Runs::Runs(const Elided& elided, const age::Identities& identities, Pool* pool)
    : Ciphertexts(identities), elided_(elided), pool_(pool) {}

Runs::~Runs() {
    cancelAhead();  // unfinished only when abandoned (the reading refused, or an exception)
    for (auto& r : ahead_) {
        if (r && *r) secret::wipe((*r)->data(), (*r)->size());
    }
}

Result<void> Runs::AheadJob::run(std::size_t i) {
    const std::string_view run = runs_.elided_.runs()[i];
    if (run.size() > kDecryptAheadMax) return {};
    // A failure counts only when the walk meets it, but the runs behind it need not start:
    // the walk decrypts what it takes and finds not done. So does an exception (out of
    // memory): it leaves the run not done, for the walk to meet in its own order.
    runs_.ahead_[i] = age::decryptValue(runs_.identities(), run, age::Room::Base64);
    if (!*runs_.ahead_[i]) return runs_.ahead_[i]->error();
    return {};
}

void Runs::startAhead() {
    if (!pool_ || started_) return;
    ahead_.resize(elided_.runs().size());
    job_.emplace(*this);
    pool_->start(*job_);
    started_ = true;
}

void Runs::finishAhead() {
    if (!started_) return;
    started_ = false;
    // Its failures are the walk's to meet, in the walk's order.
    pool_->wait(*job_);
}

void Runs::cancelAhead() {
    if (!started_) return;
    started_ = false;
    job_->cancel();
    pool_->wait(*job_);
}

Result<std::string> Runs::take(std::size_t run, age::Room room) {
    if (run >= ahead_.size() || !ahead_[run]) return age::decryptValue(identities(), elided_.runs()[run], room);
    Result<std::string> plaintext = std::move(*ahead_[run]);
    ahead_[run].reset();
    return plaintext;
}

Result<std::string> Runs::plaintextOf(std::string& value, age::Room room) {
    if (const std::optional<std::size_t> run = elided_.runOf(value)) return take(*run, room);
    return Ciphertexts::plaintextOf(value, room);
}

}  // namespace decrypt
