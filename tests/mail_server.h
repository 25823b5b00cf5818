#pragma once
// A mail server for the tests of the reports: Debian's aiosmtpd
// (tests/tools/smtp_sink.py) on 127.0.0.1, and readers of what it kept.
// POSIX only.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "run_program.h"
#include "util/file.h"

using Json = nlohmann::json;
inline constexpr const char* kPython = "/usr/bin/python3";

inline std::string Tool(const char* name) { return std::string(KALVION_SOURCE_DIR) + "/tests/tools/" + name; }

// A port in 20000-32767 that could be bound a moment ago, as
// tools/free_port.sh picks one: below Linux's range for outgoing
// connections, so that no client takes it while the test's server is down.
inline int ServerPort() {
  std::random_device random;
  for (;;) {
    int port = 20000 + static_cast<int>(random() % 12768);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
}

// A throwaway certificate for 127.0.0.1: `folder`/cert.pem and key.pem.
inline bool MakeTestCertificate(const std::string& folder) {
  ProgramRun made =
      RunProgram("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days",
                  "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                 folder);
  return made.status == 0;
}

// aiosmtpd in the background, killed by its PID at the end.
class MailServer {
 public:
  MailServer(const std::string& folder, int port, std::vector<std::string> options) : folder_(folder), port_(port) {
    std::filesystem::create_directories(folder);
    std::filesystem::remove(folder + "/ready");
    std::vector<std::string> args = {kPython, Tool("smtp_sink.py"), std::to_string(port), folder};
    args.insert(args.end(), options.begin(), options.end());
    int log = ::open((folder + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(log, 1);
      ::dup2(log, 2);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(kPython, argv.data());
      ::_exit(127);
    }
    ::close(log);
    for (int i = 0; i < 600 && !std::filesystem::exists(folder + "/ready"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // The options for STARTTLS with the certificate of MakeTestCertificate in
  // `folder` and the login kalvion / "tajne heslo".
  static std::vector<std::string> TlsAuth(const std::string& folder) {
    return {"--cert",  folder + "/cert.pem", "--key",      folder + "/key.pem", "--user",
            "kalvion", "--password",         "tajne heslo"};
  }
  ~MailServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Whether it listens (within 30 s of its start).
  bool ready() const { return std::filesystem::exists(folder_ + "/ready"); }
  // The envelopes of the mails kept, in order.
  std::vector<Json> Envelopes() const {
    std::vector<Json> out;
    for (int n = 1; std::filesystem::exists(folder_ + "/mail-" + std::to_string(n) + ".json"); ++n) {
      out.push_back(Json::parse(ReadFile(folder_ + "/mail-" + std::to_string(n) + ".json").value()));
    }
    return out;
  }

 private:
  std::string folder_;
  int port_;
  pid_t pid_;
};

// Runs python on the kept mail N: its subject, body, the name of its first
// attachment (of the mail itself when it has none), that attachment saved as
// attachment.xlsx.
inline Json OpenMail(const std::string& folder, int n) {
  std::string script =
      "import email, email.policy, json, sys\n"
      "m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)\n"
      "body = m.get_body(('plain',)).get_content().replace('\\r\\n', '\\n')\n"
      "parts = list(m.iter_attachments())\n"
      "if parts: open(sys.argv[2], 'wb').write(parts[0].get_content())\n"
      "p = parts[0] if parts else m\n"
      "print(json.dumps({'subject': str(m['subject']), 'to': str(m['to']), 'file': p.get_filename(),\n"
      "  'disposition': p.get_content_disposition(), 'body': body, 'attachments': len(parts)}))\n";
  ProgramRun run = RunProgram(
      kPython, {"-c", script, folder + "/mail-" + std::to_string(n) + ".eml", folder + "/attachment.xlsx"}, folder);
  EXPECT_EQ(run.status, 0) << run.err;
  return Json::parse(run.out);
}

// The "Spolu" row of a totals sheet: calls, answered, billsec, cost.
inline std::vector<double> SpoluRow(const Json& sheet) {
  for (const Json& row : sheet["rows"]) {
    if (row[0][1] == "Spolu") return {row[2][1], row[3][1], row[4][1], row[5][1]};
  }
  return {};
}
