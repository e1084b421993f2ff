/*
 * Drives launchd for one service by running launchctl. Launchd implements Manager with the job
 * file at paths.Job: bootstrap loads that file into the system domain, and every other action
 * names the domain target "system/<label>". writeJob renders the file with plist, whose strings
 * pass through xmlEscape. bootstrap reads the file from disk, so it must follow writeJob.
 */
#include "internal/svc/launchd.hpp"

#include "base/file.hpp"

namespace orvo::internal::svc {

namespace {

class Launchd final : public Manager {
 public:
  // paths_ is computed from host_, which is declared earlier and so already holds the moved host;
  // the fields must keep host_ before paths_.
  Launchd(Host host, const Spec& spec)
      : host_(std::move(host)),
        spec_(spec),
        paths_(host_.paths(spec)),
        job_(paths_.Job),
        target_(DomainTarget(spec)) {}

  std::string jobPath() const override { return job_; }

  base::Status bootout() override { return check("launchctl bootout", {"bootout", target_}); }

  // The job file stays in place, so launchd loads the job again at the next boot.
  base::Status stop() override { return bootout(); }

  base::Status writeJob() override {
    base::Status written = base::mkdirAll(base::pathDir(job_), 0755);
    // The folder is created first; when that fails, written keeps its error and the file is not
    // attempted.
    if (written) written = base::writeFileAtomic(job_, plist(spec_, paths_), 0644);
    if (!written) return base::fail(base::wrap(written.error(), "write the launchd job"));
    return base::ok();
  }

  base::Status bootstrap() override {
    return check("launchctl bootstrap", {"bootstrap", "system", job_});
  }

  base::Status enable() override { return check("launchctl enable", {"enable", target_}); }

  base::Status kickstart() override {
    // -k kills a running instance before starting it again, which gives the restart.
    return check("launchctl kickstart", {"kickstart", "-k", target_});
  }

  bool running() override {
    ToolRun run = runTool(host_, std::string(kLaunchctl), {"print", target_});
    // A failed print counts as not running, as does output without the running state.
    return !run.err && run.output.find("state = running") != std::string::npos;
  }

 private:
  base::Status check(std::string_view what, const std::vector<std::string>& args) {
    if (auto err = toolError(what, runTool(host_, std::string(kLaunchctl), args))) {
      return base::fail(err);
    }
    return base::ok();
  }

  Host host_;
  Spec spec_;
  Paths paths_;
  std::string job_;
  std::string target_;
};

}  // namespace

std::string xmlEscape(std::string_view text) {
  std::string out;
  // The input length is only a lower bound: "a<b" (3 characters) becomes "a&lt;b" (6).
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plist(const Spec& spec, const Paths& paths) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  auto line = [&out](std::string_view indent, std::string_view element) {
    out += indent;
    out += element;
    out += '\n';
  };
  auto string = [](std::string_view text) { return "<string>" + xmlEscape(text) + "</string>"; };
  line("\t", "<key>Label</key>");
  line("\t", string(spec.Label));
  line("\t", "<key>ProgramArguments</key>");
  line("\t", "<array>");
  // The privileged copy comes first, as the program launchd starts, followed by spec.Args in
  // order.
  line("\t\t", string(paths.Copy));
  for (const auto& arg : spec.Args) line("\t\t", string(arg));
  line("\t", "</array>");
  line("\t", "<key>RunAtLoad</key>");
  line("\t", "<true/>");
  line("\t", "<key>KeepAlive</key>");
  line("\t", "<true/>");
  line("\t", "<key>ProcessType</key>");
  line("\t", "<string>Interactive</string>");
  line("\t", "<key>ExitTimeOut</key>");
  line("\t", "<integer>150</integer>");
  line("\t", "<key>StandardOutPath</key>");
  // Both output streams go to the same log file.
  line("\t", string(paths.Log));
  line("\t", "<key>StandardErrorPath</key>");
  line("\t", string(paths.Log));
  out += "</dict>\n</plist>\n";
  return out;
}

std::unique_ptr<Manager> newLaunchd(const Host& host, const Spec& spec) {
  return std::make_unique<Launchd>(host, spec);
}

}  // namespace orvo::internal::svc
