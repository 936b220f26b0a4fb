#pragma once
// The cloud provider's OpenAI-compatible API base, shared by the cloud transcription client (when
// no base URL is configured) and the cloud chat (always).
namespace tindrelow {

inline constexpr const char* kCloudBaseUrl = "https://api.groq.com/openai/v1";

}  // namespace tindrelow
