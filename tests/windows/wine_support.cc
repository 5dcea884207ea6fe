/*
 * Implements the shared wine helpers by running every Windows program through the runner command,
 * which throughRunner puts in front of the arguments. runWindows passes that command to
 * runProcess. runWindowsToFile wraps it in a shell that redirects standard output to a file, then
 * reads the file back. WineChild forks the runner itself, with a pseudo-terminal or a file as its
 * output, and polls for its end while it collects terminal output. VirtualDisplay starts Xvfb,
 * learns its display number through a pipe, and stops wine's server on both sides of its lifetime.
 */
#include "tests/windows/wine_support.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/files.h"

namespace {

// An empty value counts as missing, so a variable set to "" throws instead of yielding an empty
// path.
std::string requiredVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) + " is not set");
  }
  return value;
}

std::vector<std::string> throughRunner(const std::vector<std::string>& argv) {
  std::vector<std::string> out = {winePrograms().runner};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace

const WinePrograms& winePrograms() {
  // The lambda runs on the first call only. If it throws, the static stays uninitialized and the
  // next call tries again. Only the runner's first element is kept.
  static const WinePrograms programs = [] {
    ProgramUnderTest stub = programUnderTest("PATCHER_STUB", "PATCHER_RUNNER", "");
    if (stub.runner.empty()) throw std::runtime_error("PATCHER_RUNNER is not set");
    return WinePrograms{stub.path, stub.runner[0]};
  }();
  return programs;
}

std::string wineProgram(const char* variable) { return requiredVariable(variable); }

// Wine maps the Unix root to drive Z:, so "/tmp/d/patch.exe" is shown as "Z:/tmp/d/patch.exe" with
// its slashes unchanged.
std::string shownSelfPath(const std::string& path) { return "Z:" + path; }

void makePatch(const std::string& patch, const Bytes& container, const std::string& stub) {
  Bytes image = readFile(stub);
  image.insert(image.end(), container.begin(), container.end());
  writeFile(patch, image);
}

ProcessResult runWindows(const std::vector<std::string>& argv,
                         const std::vector<std::string>& environment) {
  ProcessOptions options;
  options.environment = environment;
  return runProcess(throughRunner(argv), options);
}

ProcessResult runWindowsToFile(const std::vector<std::string>& argv, const std::string& outPath,
                               const std::vector<std::string>& environment) {
  // "sh" becomes $0 and outPath becomes $1. The shift drops the path, and exec replaces the shell
  // with the runner, so the exit code is the program's own.
  std::vector<std::string> command = {"/bin/sh", "-c", "out=$1; shift; exec \"$@\" >\"$out\"", "sh",
                                      outPath};
  for (const std::string& a : throughRunner(argv)) command.push_back(a);
  ProcessOptions options;
  options.environment = environment;
  ProcessResult result = runProcess(command, options);
  // The result's out becomes the file's bytes; anything runProcess captured from standard output
  // is replaced.
  Bytes written = readFile(outPath);
  result.out.assign(written.begin(), written.end());
  return result;
}

WineChild::WineChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, Output output,
                     const std::string& outPath, Input input) {
  std::vector<std::string> command = throughRunner(argv);
  int slave = -1;
  int toChild[2] = {-1, -1};
  if (input == Input::Pipe) {
    if (pipe(toChild) != 0) throw std::runtime_error("pipe failed");
    // The write end is closed in the child at exec. Without this the child would hold a write end
    // of its own input and never see its end after closeInput.
    fcntl(toChild[1], F_SETFD, FD_CLOEXEC);
  }
  if (output == Output::Terminal) {
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
      throw std::runtime_error("openpty failed");
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so drainTerminal returns as soon as no output is pending instead of waiting
    // for more.
    fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // setsid leaves the child without a controlling terminal. TIOCSCTTY needs that before it can
    // make the slave the child's controlling terminal.
    setsid();
    int in = toChild[0] >= 0 ? toChild[0] : open("/dev/null", O_RDONLY);
    int out = slave >= 0 ? slave : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error always goes to outPath plus ".err", even when standard output is the
    // terminal.
    int err = open((outPath + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    if (slave >= 0) ioctl(slave, TIOCSCTTY, 0);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (const std::string& entry : environment) {
      std::string::size_type eq = entry.find('=');
      // An entry such as "LC_ALL=" sets the variable to the empty string; it does not remove it.
      setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> args;
    for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  // The parent closes its copies, so only the child holds the slave and the pipe's read end.
  if (slave >= 0) close(slave);
  if (toChild[0] >= 0) close(toChild[0]);
  input_ = toChild[1];
}

void WineChild::closeInput() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

WineChild::~WineChild() {
  closeInput();
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

// A child that ended with exit code -1 (killed by a signal) also makes waitFor return -1; ended_
// tells it apart from one still running.
bool WineChild::running() { return waitFor(0) == -1 && !ended_; }

int WineChild::waitFor(double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    drainTerminal();
    if (ended_) return exitCode_;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = true;
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // Draining again after the reap keeps output written just before the exit.
      drainTerminal();
      return exitCode_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::string& WineChild::terminal() {
  drainTerminal();
  return terminal_;
}

void WineChild::drainTerminal() {
  if (master_ < 0) return;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
      terminal_.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;  // nothing more now, or the terminal is gone
  }
}

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  server_ = fork();
  if (server_ < 0) throw std::runtime_error("fork failed");
  if (server_ == 0) {
    close(fds[0]);
    std::string fd = std::to_string(fds[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  close(fds[0]);
  if (number.empty()) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  name_ = ":" + number;
  // Stopping wine's server here makes the next wine program start a fresh server on this display.
  runProcess({winePrograms().runner, "--stop"});
}

VirtualDisplay::~VirtualDisplay() {
  runProcess({winePrograms().runner, "--stop"});
  if (server_ > 0) {
    kill(server_, SIGTERM);
    waitpid(server_, nullptr, 0);
  }
}

std::string VirtualDisplay::waitForWindow(const std::string& program, double seconds) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    ProcessOptions options;
    options.environment = {"DISPLAY=" + name_};
    ProcessResult r =
        runProcess({"xdotool", "search", "--onlyvisible", "--classname", program}, options);
    if (r.exitCode == 0 && !r.out.empty()) {
      // When several windows match, only the first window id is returned.
      return r.out.substr(0, r.out.find('\n'));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return "";
}

std::string VirtualDisplay::xdotool(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture(argv, {"DISPLAY=" + name_});
}

void VirtualDisplay::screenshot(const std::string& window, const std::string& path) const {
  capture({"import", "-window", window, path}, {"DISPLAY=" + name_});
}

std::string capture(const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment) {
  ProcessOptions options;
  options.environment = environment;
  ProcessResult r = runProcess(argv, options);
  // Any exit code other than 0 throws, and the message carries the program's standard error.
  if (r.exitCode != 0) {
    throw std::runtime_error(argv[0] + " failed: " + r.err);
  }
  return r.out;
}
