#pragma once
// Defaults of the cloud service (an OpenAI-compatible API), shared by the cloud transcription
// client, the cloud chat client and the `cloud_defaults` command.

namespace tindrelow {

// Used whenever the `cloud_base_url` setting is empty.
inline constexpr const char* kCloudBaseUrl = "https://api.groq.com/openai/v1";

// Used whenever the `cloud_model` setting is empty or only white space.
inline constexpr const char* kCloudTranscriptionModel = "whisper-large-v3";

}  // namespace tindrelow
