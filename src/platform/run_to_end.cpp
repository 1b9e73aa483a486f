#include "platform/process.h"

namespace mossgate::platform {

core::Status runToEnd(const core::Context& ctx, const std::filesystem::path& program,
                      const std::vector<std::string>& args, ChildEnvironment environment) {
  if (ctx.done()) return ctx.err();
  auto child = startHidden(program, args, ChildTie::kDiesWithAgent, environment);
  if (!child.ok()) return child.error();
  core::Status ended;
  {
    auto kill = ctx.onCancel([c = *child] { c->terminate(); });
    ended = (*child)->wait();
  }
  (*child)->releaseTie();
  if (ctx.done() && !ended.ok()) return ctx.err();
  return ended;
}

}  // namespace mossgate::platform
