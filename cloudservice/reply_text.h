// Internal to the library: the reply's text, read without parsing it.  The
// depth bound that keeps jsoncpp's reader within a small thread stack, and
// the masked forms of a reply that the debug log lines show.  Shared by the
// reply handling in register_api_key.cpp and the fuzz targets.
#ifndef ZAVO_REPLY_TEXT_H
#define ZAVO_REPLY_TEXT_H

#include <json/json.h>

#include <string>

#include "secret_mask.h"

// The deepest nesting of arrays and objects a reply may have.  jsoncpp's
// reader spends a stack frame or two per level: 64 levels fit a thread
// stack of 64 KiB, jsoncpp's own bound of 1000 does not.
constexpr int kMaxReplyDepth = 64;

// Whether text nests arrays and objects deeper than bound, counting only
// brackets outside strings and comments.
bool NestedDeeperThan(const char *text, int bound);

// Whether a member of this name (as a reply spells it, escapes and all)
// is one the library reads or the tool shows: "errno", "key" and the
// message members.  Every other name may be anything, a key among them.
bool IsShownMemberName(const char *begin, const char *end);

// The reply as the two LOG_DEBUG lines show it: its shape, the shown member
// names (IsShownMemberName), numbers, booleans and nulls; every string value
// and every other name shown as "***", and so is a number that "key" holds.
// What is left passes through MaskSent with what the call sent.
std::string RedactedReply(const Json::Value &reply, const SentTexts &sent);

// The same for a text that did not parse: white space, brackets, commas and
// colons, numbers, true, false and null, and the shown member names (a
// string in an object after "{" or "," and before a colon) are kept; every
// other string shows as "***" between its quotes, and every comment and
// every other run of characters as ***.
std::string RedactedText(const char *text, const SentTexts &sent);

#endif
