#include "base/runner.hpp"

namespace orvo::base {

std::vector<std::string> RunPolicy::commandEnv(const std::vector<std::string>& env) const {
  if (inheritEnv) return env;
  return cMessagesEnv(env, dropEnv);
}

RunOutput RunPolicy::answer(const std::vector<std::string>& argv, ProcessResult run) const {
  if (finish) return finish(argv, std::move(run));
  RunOutput r{std::move(run.out), {}};
  r.err = runCause(run);
  return r;
}

RunOutput ExecRunner::Run(const Call& call, const std::string& program,
                          const std::vector<std::string>& args) {
  ProcessOptions options;
  options.env = policy_.commandEnv(processEnv());
  options.timeout = policy_.timeout;
  return policy_.answer(argvOf(program, args), runProcess(call, program, args, options));
}

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace orvo::base
