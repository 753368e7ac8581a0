// ov/core/agent/retrieval_planner.hpp: what kind of memory a user message asks about.
//
// A cheap, deterministic keyword test over eleven languages; no model is asked. Turn
// preparation stores the intent on the agent, memory recall and the memory context manifest
// read it, and the evaluation program's retrieval checks use the same function.
//
//   ov::core::RecallIntent intent = ov::core::classify_recall_intent("What happened last time?");
//   ov::core::to_string(intent) == "episode"
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace ov::core {

// The values are stored and passed on as small codes; the names are what manifests and logs
// carry.
enum class RecallIntent : std::uint8_t {
  General = 0,       // "general": nothing specific, or an empty message
  Profile = 1,       // "profile": the user's own preferences, profile or habits
  Procedure = 2,     // "procedure": how to do something, steps, workflows
  Episode = 3,       // "episode": past events
  Relationship = 4,  // "relationship": how things relate or depend on each other
  Knowledge = 5,     // "knowledge": notes, documents, files, knowledge bases
};

std::string_view to_string(RecallIntent intent);
// The intent of a stored code (0..5), or nullopt for any other value.
std::optional<RecallIntent> recall_intent_from_code(std::uint8_t code);

// The keyword lists, lower case, each in its fixed order. classify_recall_intent tests them
// in the order episode, procedure, knowledge, relationship, profile.
std::span<const std::string_view> recall_keywords(RecallIntent intent);  // empty for General

// Trims the message (Unicode white space), lower-cases it and returns the intent of the first
// list, in the order above, that holds a matching keyword; General when none matches or the
// message is blank.
RecallIntent classify_recall_intent(std::string_view message);

// Whether one keyword of `keywords` matches the already lower-cased `text`. A keyword with a
// kana, CJK ideograph or Hangul syllable matches anywhere; any other keyword only as a whole
// word: some occurrence must have no letter or digit (ASCII or Unicode alphabetic/numeric;
// the underscore is not one) directly before and after it.
bool contains_recall_keyword(std::string_view text, std::span<const std::string_view> keywords);

}  // namespace ov::core
