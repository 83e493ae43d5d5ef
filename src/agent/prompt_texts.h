#pragma once

namespace zarn {

extern const char* const kDeskPrompt;
extern const char* const kVoicePrompt;
extern const char* const kOrchestratorPrompt;
extern const char* const kCodePrompt;
extern const char* const kAskPrompt;

// Appended to a helper agent's system prompt (spawn_agents). Placeholders: {name}, {tools}.
extern const char* const kSubAgentPrompt;

// The system prompt around a mode's text. Placeholders in braces: {mode prompt}, {time},
// {platform}, {cpu}, {ram}, {app}, {title}, {clipboard}, {preferences}, {memory}.
extern const char* const kPromptTemplate;

}  // namespace zarn
