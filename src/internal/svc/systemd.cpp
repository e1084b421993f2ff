/*
 * Writes the systemd unit file for a service spec and runs systemctl on that unit. The Systemd
 * manager keeps the host, the spec, the paths the host derives from the spec, and the unit name,
 * which is the label plus ".service". Its lifecycle methods run systemctl subcommands through
 * runTool, and toolError turns a failed run into an error. writeJob puts unitFile's text at the
 * unit path. bootstrap reloads systemd before enabling the unit, so that systemd has read the
 * newly written file first.
 */
#include "internal/svc/systemd.hpp"

#include "base/file.hpp"
#include "base/text.hpp"

namespace orvo::internal::svc {

namespace {

// A value with systemd's specifier and variable signs doubled, so they stand for
// themselves.
std::string literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Each sign is doubled in place, so "a$b%" becomes "a$$b%%".
    if (c == '%' || c == '$') out += c;
    out += c;
  }
  return out;
}

// One word of a command line: quoted, with backslash escapes, unless it is plain.
std::string commandWord(std::string_view word) {
  // An empty word starts out as not plain, so it becomes "" in quotes and stays one empty argument
  // instead of vanishing from the command line.
  bool plain = !word.empty();
  for (char c : word) {
    // Bytes from 0x80 upward pass this test after the unsigned cast, so UTF-8 text does not on its
    // own force quoting.
    if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\' || c == ';' ||
        static_cast<unsigned char>(c) < 0x20) {
      plain = false;
    }
  }
  if (plain) return literal(word);
  std::string out = "\"";
  // The escaping runs over literal's output, so signs are doubled inside quotes too: the word `a
  // b$` becomes `"a b$$"`, and `say "hi"` becomes `"say \"hi\""`.
  for (char c : literal(word)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

class Systemd final : public Manager {
 public:
  // host_ is moved into first, and paths_ then reads host_. This depends on host_ being declared
  // before paths_.
  Systemd(Host host, const Spec& spec)
      : host_(std::move(host)),
        spec_(spec),
        paths_(host_.paths(spec)),
        unit_(spec.Label + ".service") {}

  std::string jobPath() const override { return paths_.Unit; }

  base::Status bootout() override {
    // Both commands always run, even when stop fails. stop's error is reported ahead of disable's.
    base::Error stop = toolError("systemctl stop", systemctl({"stop", unit_}));
    base::Error disable = toolError("systemctl disable", systemctl({"disable", unit_}));
    if (stop) return base::fail(stop);
    if (disable) return base::fail(disable);
    return base::ok();
  }

  // Left enabled, the unit starts again at the next boot.
  base::Status stop() override {
    if (auto err = toolError("systemctl stop", systemctl({"stop", unit_}))) return base::fail(err);
    return base::ok();
  }

  base::Status writeJob() override {
    // The write runs only after the unit's directory exists or has been made. A failure from
    // either step is wrapped as "write the systemd unit".
    base::Status written = base::mkdirAll(base::pathDir(paths_.Unit), 0755);
    if (written) written = base::writeFileAtomic(paths_.Unit, unitFile(spec_, paths_), 0644);
    if (!written) return base::fail(base::wrap(written.error(), "write the systemd unit"));
    return base::ok();
  }

  base::Status bootstrap() override {
    // A reload failure returns before enable, so a unit file systemd has not read is never
    // enabled.
    if (auto err = toolError("systemctl daemon-reload", systemctl({"daemon-reload"}))) {
      return base::fail(err);
    }
    return enable();
  }

  base::Status enable() override {
    if (auto err = toolError("systemctl enable", systemctl({"enable", unit_}))) {
      return base::fail(err);
    }
    return base::ok();
  }

  base::Status kickstart() override {
    if (auto err = toolError("systemctl restart", systemctl({"restart", unit_}))) {
      return base::fail(err);
    }
    return base::ok();
  }

  bool running() override {
    ToolRun run = systemctl({"is-active", unit_});
    // Only output of exactly "active", after trimming, counts as running. Any other printed state,
    // or an error from systemctl, reads as not running.
    return !run.err && base::trimSpaceUnicode(run.output) == "active";
  }

 private:
  ToolRun systemctl(const std::vector<std::string>& args) {
    // systemctl is called by its absolute path, kSystemctl.
    return runTool(host_, std::string(kSystemctl), args);
  }

  // The order of these fields is the order of initialisation that the constructor depends on.
  Host host_;
  Spec spec_;
  Paths paths_;
  std::string unit_;
};

}  // namespace

std::string unitFile(const Spec& spec, const Paths& paths) {
  // ExecStart is the copy's path followed by each argument, each one escaped on its own: Copy
  // "/opt/x/svc" with Args {"--port", "80 80"} gives `/opt/x/svc --port "80 80"`.
  std::string exec = commandWord(paths.Copy);
  for (const auto& arg : spec.Args) exec += " " + commandWord(arg);
  // The log path only has its signs doubled and is not quoted, because it is written straight
  // after the "append:" prefix.
  std::string log = literal(paths.Log);
  return "[Unit]\n"
         "Description=" + literal(spec.DisplayName) + "\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec + "\n"
         "Restart=always\n"
         "TimeoutStopSec=150\n"
         "StandardOutput=append:" + log + "\n"
         "StandardError=append:" + log + "\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

std::unique_ptr<Manager> newSystemd(const Host& host, const Spec& spec) {
  return std::make_unique<Systemd>(host, spec);
}

}  // namespace orvo::internal::svc
