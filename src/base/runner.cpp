/*
 * Runs external programs under a RunPolicy and turns how they ended into a RunOutput or a command
 * error. ExecRunner::Run builds the argv, resolves the program (a root process searches only the
 * policy's directories), runs it with the policy's environment and timeout, and hands the result
 * to the policy's answer. CommandError's message joins the quoted, shortened command line, its
 * error and its output on one line.
 */
#include "base/runner.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"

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

const std::vector<std::string>& systemToolDirs() {
  static const std::vector<std::string> dirs{"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
  return dirs;
}

Result<std::string> programFor(const RunPolicy& policy, const std::string& program, unsigned euid) {
  // The search applies only when running as root with search dirs set and a bare name; anything
  // else, such as "./tool", is returned unchanged.
  if (euid != 0 || policy.rootSearchDirs.empty() || program.find('/') != std::string::npos) {
    return program;
  }
  std::string searched;
  for (const auto& dir : policy.rootSearchDirs) {
    std::string full = dir + "/" + program;
    struct stat st {};
    // A hit must be a regular file that access() finds executable; when dirs /usr/sbin and
    // /usr/bin both miss, the error lists "/usr/sbin:/usr/bin" and carries an ENOENT cause.
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(full.c_str(), X_OK) == 0) {
      return full;
    }
    if (!searched.empty()) searched += ':';
    searched += dir;
  }
  return fail(Error::Wrapping(
      fmt::format("exec: {}: executable file not found in {}", quote(program), searched),
      {osError({ENOENT, boost::system::system_category()})}));
}

RunOutput ExecRunner::Run(const Call& call, const std::string& program,
                          const std::vector<std::string>& args) {
  auto argv = argvOf(program, args);
  auto found = programFor(policy_, program, ::geteuid());
  // A lookup failure still goes through answer, as a runErr with no output, so finish sees it as
  // it would a failed start.
  if (!found) {
    ProcessResult failed;
    failed.runErr = found.error();
    return policy_.answer(argv, std::move(failed));
  }
  ProcessOptions options;
  options.env = policy_.commandEnv(processEnv());
  options.timeout = policy_.timeout;
  return policy_.answer(argv, runProcess(call, *found, args, options));
}

std::vector<std::string> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string commandLine(std::string_view program, const std::vector<std::string>& args) {
  std::string out = quoteArg(program);
  for (const auto& a : args) {
    out += ' ';
    out += quoteArg(a);
  }
  return out;
}

std::string quoteArg(std::string_view text) {
  // An empty argument is quoted too, so it stays visible in the command line.
  if (!text.empty() && text.find_first_of(" \t\n\"'") == std::string_view::npos) {
    return std::string(text);
  }
  return quote(text);
}

namespace {

constexpr size_t kMaxCommandLine = 240;
constexpr size_t kMaxOutput = 300;

}  // namespace

std::string CommandError::message() const {
  std::string text = cut(commandLine(Path, Args), kMaxCommandLine);
  text += ": ";
  if (Err) text += Err.message();
  std::string out = oneLine(Output);
  // Output is added only when the error message does not already contain it, so the same text is
  // not shown twice.
  if (!out.empty() && (!Err || Err.message().find(out) == std::string::npos)) {
    text += ": ";
    text += cut(std::move(out), kMaxOutput);
  }
  return text;
}

bool CommandError::is(const Error& target) const {
  auto* kind = dynamic_cast<const CommandTextKind*>(target.payload());
  if (kind == nullptr) return false;
  std::string text = Output;
  if (Err) {
    text += '\n';
    text += Err.message();
  }
  return kind->matches(text);
}

Error commandError(CommandError ce) {
  std::string text = ce.message();
  std::vector<Error> causes;
  if (ce.Err) causes.push_back(ce.Err);
  return Error::WithPayload(std::move(text), std::move(ce), std::move(causes));
}

}  // namespace orvo::base
