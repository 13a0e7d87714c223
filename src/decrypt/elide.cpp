// SPDX-License-Identifier: Apache-2.0
#include "decrypt/elide.hpp"

#include <random>

#include "age/age.hpp"
#include "decrypt/internal.hpp"
#include "secret/secret.hpp"
#include "text/text.hpp"

namespace decrypt {

namespace {

constexpr std::size_t kTagSize = 12;     // 72 random bits
constexpr std::size_t kNumberSize = 6;   // base64 digits of a run's number
constexpr std::size_t kHandleSize = age::kMarker.size() + kTagSize + kNumberSize;
constexpr std::size_t kMaxRuns = std::size_t{1} << (6 * kNumberSize);
// A document that holds the tag drawn for it is known to one that could not know it once in
// 2^72 draws; past a few, the document is read as it stands rather than drawn for again.
constexpr int kMaxTagDraws = 4;

int digitValue(char c) {
    const std::size_t at = text::kBase64Alphabet.find(c);
    return at == std::string_view::npos || c == '=' ? -1 : static_cast<int>(at);
}

// Empty when the system gives no random numbers; the documents are then read as they stand.
std::string randomTag() {
    try {
        std::random_device device;
        std::string tag(kTagSize, 'A');
        for (char& c : tag) c = text::kBase64Alphabet[device() % 64];
        return tag;
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

std::optional<Elided> Elided::make(std::string_view doc) {
    // Runs are cut out as bytes: only where libyaml reads the text as UTF-8 (a UTF-16 or
    // UTF-32 byte order mark, or a NUL, makes it read other characters or stop).
    if (doc.starts_with("\xFF\xFE") || doc.starts_with("\xFE\xFF") || doc.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    if (doc.find('*') != std::string_view::npos) return std::nullopt;
    Elided e;
    // Whether the text from the last blank or line break up to the run holds a "!": the run
    // may then be part of a tag, whose length counts towards a simple key's (tags are not in
    // the tree, so a key with such a tag could not be recognised there).
    bool bang = false;
    std::size_t scanned = 0;
    for (std::size_t pos = 0; (pos = doc.find(age::kMarker, pos)) != std::string_view::npos;) {
        for (; scanned < pos; ++scanned) {
            const char c = doc[scanned];
            if (c == '!') bang = true;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bang = false;
        }
        if (bang) return std::nullopt;
        const std::size_t end = base64RunEnd(doc, pos + age::kMarker.size());
        scanned = end;  // a run holds neither blanks nor "!"
        // A run shorter than its handle stays: the elided text is then never longer than the
        // document, so that the reader's bound on the written size (a multiple of the text)
        // can refuse the elided reading where it accepts the document, but never the other
        // way; a refused reading is read again as it stands. (The marker alone stays anyway:
        // its ":" means something else before a blank or a line end than before a handle's
        // characters.)
        if (end - pos >= kHandleSize) e.runs_.push_back(doc.substr(pos, end - pos));
        pos = end;
    }
    if (e.runs_.empty() || e.runs_.size() > kMaxRuns) return std::nullopt;
    // A tag that the text around the runs holds could be taken for a handle. One draw serves
    // the whole process; a document that holds it (which only one that knows it could) gets
    // a draw of its own.
    static const std::string kProcessTag = randomTag();
    e.tag_ = kProcessTag;
    for (int draw = 1; !e.tag_.empty(); ++draw) {
        if (e.build(doc)) return e;
        if (draw == kMaxTagDraws) break;
        e.tag_ = randomTag();
    }
    return std::nullopt;
}

bool Elided::build(std::string_view doc) {
    text_.clear();
    std::size_t kept = 0;
    for (std::string_view run : runs_) kept += run.size();
    text_.reserve(doc.size() - kept + runs_.size() * kHandleSize);
    const char* rest = doc.data();
    for (std::size_t i = 0; i <= runs_.size(); ++i) {
        const char* end = i < runs_.size() ? runs_[i].data() : doc.data() + doc.size();
        const std::string_view between(rest, static_cast<std::size_t>(end - rest));
        if (between.find(tag_) != std::string_view::npos) return false;
        text_.append(between);
        if (i == runs_.size()) break;
        text_.append(age::kMarker);
        text_.append(tag_);
        for (std::size_t d = kNumberSize; d-- > 0;) text_.push_back(text::kBase64Alphabet[(i >> (6 * d)) & 63]);
        rest = runs_[i].data() + runs_[i].size();
    }
    return true;
}

std::optional<std::size_t> Elided::runOf(std::string_view s) const {
    if (s.size() != kHandleSize || !s.starts_with(age::kMarker)) return std::nullopt;
    if (s.substr(age::kMarker.size(), kTagSize) != tag_) return std::nullopt;
    std::size_t n = 0;
    for (char c : s.substr(age::kMarker.size() + kTagSize)) {
        const int v = digitValue(c);
        if (v < 0) return std::nullopt;
        n = n * 64 + static_cast<std::size_t>(v);
    }
    if (n >= runs_.size()) return std::nullopt;
    return n;
}

std::optional<std::vector<Elided::Handle>> Elided::handles(yaml::Mapping& tree) const {
    std::vector<Handle> found;
    std::vector<unsigned char> seen(runs_.size());
    struct Item {
        yaml::Node* node;
        bool key;  // the node is (part of) a key
    };
    std::vector<Item> stack;
    for (auto& [k, v] : tree) {
        if (k.find(tag_) != std::string::npos) return std::nullopt;
        stack.push_back({&v, false});
    }
    while (!stack.empty()) {
        const Item item = stack.back();
        stack.pop_back();
        if (auto* s = item.node->get_if<std::string>()) {
            if (s->find(tag_) == std::string::npos) continue;
            const auto run = item.key ? std::nullopt : runOf(*s);
            // A run in two places (a merge may copy a value) is not shared out twice.
            if (!run || seen[*run]) return std::nullopt;
            seen[*run] = 1;
            found.push_back({item.node, *run});
        } else if (auto* m = item.node->get_if<yaml::Mapping>()) {
            for (auto& [k, v] : *m) {
                if (k.find(tag_) != std::string::npos) return std::nullopt;
                stack.push_back({&v, item.key});
            }
        } else if (auto* q = item.node->get_if<yaml::Sequence>()) {
            for (auto& v : *q) stack.push_back({&v, item.key});
        } else if (auto* t = item.node->get_if<yaml::TypedMapping>()) {
            for (auto& [k, v] : *t) {
                stack.push_back({&k, true});
                stack.push_back({&v, item.key});
            }
        }
    }
    // Every run cut out must come back, each from its own handle, taken by the walk or put
    // back: a handle the reader read as other characters, or one in a comment, leaves it out.
    if (found.size() != runs_.size()) return std::nullopt;
    return found;
}

Runs::Runs(const Elided& elided, const age::Identity& identity, Pool* pool)
    : elided_(elided), identity_(identity), pool_(pool) {}

Runs::~Runs() {
    cancelAhead();  // unfinished only when abandoned (the reading refused, or an exception)
    for (auto& r : ahead_) {
        if (r && *r) secret::wipe((*r)->data(), (*r)->size());
    }
}

Result<void> Runs::AheadJob::run(std::size_t i) {
    const std::string_view run = runs_.elided_.runs()[i];
    if (run.size() > kAheadMax) return {};
    // A failure counts only when the walk meets it, but the runs behind it need not start:
    // the walk decrypts what it takes and finds not done. So does an exception (out of
    // memory): it leaves the run not done, for the walk to meet in its own order.
    runs_.ahead_[i] = age::decryptValue(runs_.identity_, run);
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

Result<std::string> Runs::take(std::size_t run, WalkMode mode) {
    if (run >= ahead_.size() || !ahead_[run]) return inWalkMode(age::decryptValue(identity_, elided_.runs()[run]), mode);
    Result<std::string> plaintext = std::move(*ahead_[run]);
    ahead_[run].reset();
    return inWalkMode(std::move(plaintext), mode);
}

}  // namespace decrypt
