#include <gtest/gtest.h>

#include <chrono>

#include "support/app_harness.hpp"

using testing_support::AppHarness;
using testing_support::call;

// With no key and no local chat server the answer is all false, and the call is answered from
// the probe's own thread, not on the caller's.
TEST(AiCommands, AiStatusWithoutKeyOrServer) {
  AppHarness h;
  EXPECT_EQ(call(h.app, "ai_status").rfind("ERR:state not managed", 0), 0u);
  config::Settings s;
  s.groq_api_key = "  \t";
  h.register_state("/nonexistent", s);
  EXPECT_EQ(call(h.app, "ai_status", R"({"x":1})"), R"({"groq_key":false,"ollama":false})");
  h.state().settings.lock()->groq_api_key = "gsk_x";
  EXPECT_EQ(call(h.app, "ai_status"), R"({"groq_key":true,"ollama":false})");
}
