// Internal to the library, and compiled into the tool: what a call sent (its
// form body, its fields, the stored key) is never shown back.  Every text of
// a reply that reaches a log line or the tool's output passes through
// MaskSent last.
#ifndef ZAVO_SECRET_MASK_H
#define ZAVO_SECRET_MASK_H

#include <cstddef>
#include <string>
#include <vector>

// The shortest run shared with a sent text that is masked.  Shorter runs
// are too common to mean anything ("token=", a model's name, four digits)
// and too short to be of use to anyone who reads them.
constexpr size_t kSharedRunMasked = 8;

// The texts one call sent or holds: copies, wiped when they go.
class SentTexts {
  public:
    SentTexts() = default;
    SentTexts(const SentTexts &) = delete;
    SentTexts &operator=(const SentTexts &) = delete;
    ~SentTexts();

    // An empty text or a null one is left out.
    void Add(const char *text);
    void Add(const std::string &text) { Add(text.c_str()); }
    const std::vector<std::string> &texts() const { return texts_; }

  private:
    std::vector<std::string> texts_;
};

// text with every stretch that shares a run of kSharedRunMasked or more
// characters with a sent text shown as one "***", whatever the length of
// what it hides.  A run is read through any mix of percent escapes (either
// hex case, also stacked: "%252B"), JSON escapes ("\/", "\u002f", "\"") and
// letter case, on either side, and counts by its length in text as written,
// escapes cut off at its ends included.  C's "\x2f", HTML character
// references and full-width letters are read as what they stand for too.  A stretch is also masked where its letters and
// digits alone hold kSharedRunMasked of a sent text's letters and digits in
// order or turned around, and where a run of base64 or of hex digits in it
// stands for kSharedRunMasked bytes of a sent text.  The cost is linear in
// the length of text and of the sent texts.
std::string MaskSent(const std::string &text, const SentTexts &sent);

#endif
