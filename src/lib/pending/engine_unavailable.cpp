// TEMPORARY, until the speech engine module (src/engine/) builds: the engine slot's type gets the
// members it needs to exist. Nothing here can make an Engine, so the slot stays empty and
// recording reports "no model loaded". CMake drops this file as soon as the engine library exists.
#include "engine/engine.hpp"

namespace engine {
struct Engine::Impl {};
Engine::Engine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Engine::~Engine() = default;
}  // namespace engine
