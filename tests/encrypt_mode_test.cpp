// The password-protection mode, run against the built program with its
// standard input piped.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>

#include "main/config_file.h"
#include "run_program.h"
#include "secret/secret.h"
#include "test_support.h"
#include "user_folders.h"
#include "util/file.h"

namespace {

// Minimal configuration holding a plain PBX password; when the input carries no password, the
// encrypted result must decrypt back to this value.
constexpr char kConfig[] = R"({"freepbx": {"host": "127.0.0.1", "password": "zo suboru"}})";

// Each test gets its own user folders, whose environment is handed to the child so its key lands
// there, and a temporary working directory that holds config.json.
class EncryptMode : public ::testing::Test {
 protected:
  // Writes the configuration file (unless `config` is empty) and runs the mode.
  ProgramRun Run(const std::string& config, const std::string& input) {
    // An empty `config` means the test has prepared the file itself, or wants it absent, so the
    // file is left as it is.
    if (!config.empty()) {
      EXPECT_TRUE(WriteFile(cfgPath(), config, 0644));
    }
    // The child runs in the working directory, so it finds config.json by its relative name; the
    // key persists in folders_ across the cases of one test.
    return RunKalvion({"-encrypt-password"}, work_.path(), input, folders_.env());
  }
  std::string cfgPath() const { return work_.path() + "/config.json"; }
  // The "<missing>" text makes a vanished file show up as a plain mismatch instead of an
  // exception.
  std::string fileText() const { return ReadFile(cfgPath()).value_or("<missing>"); }
  // Decodes over the defaults; a decode failure is recorded, and the test carries on with the
  // default values.
  Config fileConfig() const {
    Config cfg = defaultConfig();
    EXPECT_TRUE(DecodeConfig(fileText(), cfg));
    return cfg;
  }

  UserFolders folders_;
  TempDir work_;
};

TEST_F(EncryptMode, ProtectsTheInputWithOnlyTrailingLineBreaksRemoved) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"tajne heslo\r\n", "tajne heslo"},
      {" medzery ostanu \n\r\n\r", " medzery ostanu "},
      {"a\r\nb\n", "a\r\nb"},
      {"Žltý kôň\n", "Žltý kôň"},
      {"dpapi:AQID\n", "dpapi:AQID"},  // protected once more, as plain text
      {"\r\n\n", "zo suboru"},         // only line breaks: the file's password
      {"", "zo suboru"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // Every case writes the plain configuration again, so no encrypted value carries over from the
    // previous case.
    ProgramRun run = Run(kConfig, c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.err.ends_with(" Heslo k databaze ustredne zasifrovane a ulozene do config.json\n")) << run.err;
    EXPECT_EQ(run.out, "");
    // The typed password must never be echoed into the log.
    EXPECT_EQ(run.err.find(c.want), std::string::npos);
    std::string stored = fileConfig().FreePBX.Password;
    // IsEncrypted only checks the stored form; DecryptSecret then shows that the key in folders_
    // opens it to exactly the trimmed input.
    ASSERT_TRUE(IsEncrypted(stored)) << stored;
    EXPECT_EQ(DecryptSecret(stored).value_or("<error>"), c.want);
  }
}

// The rewrite goes through ConfigJson: the unknown "neznamy" key is dropped, trunks come out in
// name order, and defaults fill the missing fields.
TEST_F(EncryptMode, RewritesTheWholeRecordAndKeepsTheFileMode) {
  ASSERT_TRUE(WriteFile(cfgPath(),
                        R"({"poll_sec": 30, "neznamy": 1, "freepbx": {"host": "127.0.0.1"},
                            "trunks": {"zeta": {}, "alfa": {"operator": "O2 <SK>"}}})",
                        0644));
  // The file is set to 0640 here, a mode that differs from the one WriteFile gave it, so the later
  // check proves the mode was carried over.
  ASSERT_EQ(::chmod(cfgPath().c_str(), 0640), 0);
  ProgramRun run = Run("", "heslo\n");
  ASSERT_EQ(run.status, 0) << run.err;

  Config want = defaultConfig();
  want.PollSec = 30;
  want.FreePBX.Host = "127.0.0.1";
  want.Trunks = {{{"alfa", {"O2 <SK>", ""}}, {"zeta", {}}}};
  // A fresh encryption cannot be predicted, so its text is taken from the file; every other byte
  // must match ConfigJson exactly.
  want.FreePBX.Password = fileConfig().FreePBX.Password;
  EXPECT_EQ(fileText(), ConfigJson(want));
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
  // sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // The file was replaced whole; no temporary file stays beside it.
  auto folder = std::filesystem::path(cfgPath()).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(EncryptMode, AConfigurationBehindALinkIsRewrittenWhereItLies) {
  // config.json -> etc/kalvion.json, a relative link as admins make them.
  std::filesystem::create_directory(work_.path() + "/etc");
  std::string target = work_.path() + "/etc/kalvion.json";
  ASSERT_TRUE(WriteFile(target, kConfig, 0640));
  std::filesystem::create_symlink("etc/kalvion.json", cfgPath());
  // Input of only a line break, so the file's own plain password is the one that gets protected.
  ProgramRun run = Run("", "\n");
  ASSERT_EQ(run.status, 0) << run.err;

  // The link stays a link with its relative text unchanged; only the target's contents were
  // replaced, with the target's mode kept.
  EXPECT_TRUE(std::filesystem::is_symlink(cfgPath()));
  EXPECT_EQ(std::filesystem::read_symlink(cfgPath()), "etc/kalvion.json");
  std::string text = ReadFile(target).value_or("<missing>");
  EXPECT_EQ(text.find("zo suboru"), std::string::npos) << text;
  EXPECT_TRUE(IsEncrypted(fileConfig().FreePBX.Password)) << text;
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(EncryptMode, LeavesAnAlreadyProtectedPasswordAlone) {
  auto sealed = EncryptSecret("tajne");
  ASSERT_TRUE(sealed);
  std::string config = "{\"freepbx\":{\"host\":\"127.0.0.1\",\"password\":\"" + *sealed + "\"}}\n";
  ProgramRun run = Run(config, "");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.err.ends_with(" Heslo v config.json uz je zasifrovane, nemenim ho.\n")) << run.err;
  // The comparison is byte for byte, trailing newline included, so the file must not have been
  // rewritten at all.
  EXPECT_EQ(fileText(), config);
}

TEST_F(EncryptMode, AlsoProtectsAPlainMailPasswordOfTheFile) {
  auto sealed = EncryptSecret("tajne");
  ASSERT_TRUE(sealed);
  const std::string mail = R"("mail": {"host": "smtp.firma.sk", "from": "k@firma.sk", "password": "postove")";
  struct {
    std::string pbx_password, input;
    bool pbx_protected_now;
  } cases[] = {
      {*sealed, "", false},       // the PBX's already protected: only the mail's
      {"", "", false},            // no PBX password at all: the mail's alone is no error
      {"z vstupu", "", true},     // the file's plain PBX password and the mail's
      {*sealed, "nove\n", true},  // the input for the PBX, the file's mail password
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + c.pbx_password);
    // `mail` lacks its closing brace; the final "}}" closes the mail object and then the outer
    // object.
    ProgramRun run = Run(R"({"freepbx": {"password": ")" + c.pbx_password + R"("}, )" + mail + "}}", c.input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Heslo k postovemu serveru zasifrovane a ulozene do config.json"), std::string::npos);
    // The PBX log line must appear exactly in the cases flagged as protecting the PBX password
    // now.
    EXPECT_EQ(run.err.find("Heslo k databaze ustredne zasifrovane") != std::string::npos, c.pbx_protected_now);
    Config cfg = fileConfig();
    auto mail_plain = DecryptSecret(cfg.Mail.Password);
    ASSERT_TRUE(mail_plain && IsEncrypted(cfg.Mail.Password));
    EXPECT_EQ(*mail_plain, "postove");
    // When the PBX password was not protected in this run, the field must stay exactly as written,
    // whether sealed or empty.
    if (!c.pbx_protected_now) {
      EXPECT_EQ(cfg.FreePBX.Password, c.pbx_password);
    }
  }
}

// Each failure must exit with status 1 and leave the configuration text exactly as written.
TEST_F(EncryptMode, FailuresLeaveTheFileUntouched) {
  const std::string no_password = R"({"freepbx": {"host": "127.0.0.1"}})";
  struct {
    const char* name;
    std::string config;
    std::string xdg;  // empty: the fixture's folder
    std::string want;
  } cases[] = {
      {"no password anywhere", no_password, "", " Ziadne heslo na zasifrovanie (podajte ho na standardny vstup).\n"},
      {"malformed configuration", R"({"poll_sec": "60"})", "", " Chyba konfiguracie: "},
      {"key folder not creatable", kConfig, "/file/under", " Sifrovanie zlyhalo: "},
  };
  // A regular file named "file", so "/file/under" used as XDG_CONFIG_HOME has a file as its parent
  // and the key folder cannot be created.
  ASSERT_TRUE(WriteFile(work_.path() + "/file", "", 0644));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFile(cfgPath(), c.config, 0644));
    auto env = folders_.env();
    if (!c.xdg.empty()) env["XDG_CONFIG_HOME"] = work_.path() + c.xdg;
    // Input of only a line break, so the no-password case has nothing from the input or from the
    // file.
    ProgramRun run = RunKalvion({"-encrypt-password"}, work_.path(), "\n", env);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    EXPECT_EQ(fileText(), c.config);
  }
}

TEST_F(EncryptMode, MissingFileBecomesTheSampleWithTheProtectedPassword) {
  // The sample names the default PBX address: run without a network.
  ProgramRun run = RunProgram("/usr/bin/unshare", {"-n", KALVION_BINARY, "-encrypt-password"}, work_.path(), "tajne\n",
                              folders_.env());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" Vytvoreny vzorovy konfiguracny subor: config.json\n"), std::string::npos);
  Config want = defaultConfig();
  want.FreePBX.Password = fileConfig().FreePBX.Password;
  EXPECT_EQ(fileText(), ConfigJson(want));
  EXPECT_EQ(DecryptSecret(want.FreePBX.Password).value_or("<error>"), "tajne");
  struct stat st {};
  ASSERT_EQ(::stat(cfgPath().c_str(), &st), 0);
  // A newly created sample file gets mode 0600, unlike a rewrite, which keeps the existing mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Runs the mode with a terminal as standard input, types `typed` there and
// ends the input with the terminal's end-of-file key; returns the standard
// error, or "<failed>" when the child could not be run.
std::string RunAtTerminal(const std::string& cwd, const std::map<std::string, std::string>& env,
                          const std::string& typed) {
  int master = -1, slave = -1;
  int err_pipe[2];
  // openpty gives the master and slave ends of a pseudo-terminal; the child reads the slave, so
  // its standard input is a terminal.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "<failed>";
  // O_CLOEXEC keeps both pipe ends from leaking past execve; the dup2 copy on descriptor 2 does
  // not carry the flag, so it survives.
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return "<failed>";
  std::vector<std::string> env_strings;
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  env_strings.push_back(std::string("PATH=") + std::getenv("PATH"));
  std::vector<char*> envp;
  // envp holds pointers into env_strings, which must stay alive and unchanged until execve has
  // run.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string binary = KALVION_BINARY;
  std::string flag = "-encrypt-password";
  char* argv[] = {binary.data(), flag.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(slave, 0);
    ::dup2(slave, 1);  // standard output must stay silent: it lands in the echo
    ::dup2(err_pipe[1], 2);
    // Exit code 127 reports a failed chdir or exec without running any test-process code in the
    // child.
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::execve(binary.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(err_pipe[1]);
  std::string input = typed + "\x04";  // VEOF at the start of a line ends the input
  // The whole input is written before reading; a short write counts as a failed run.
  if (::write(master, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    return "<failed>";
  }
  std::string err;
  char buffer[4096];
  for (;;) {
    // Both the error pipe and the terminal master are watched; the master delivers the terminal's
    // echo, which is read and thrown away.
    pollfd fds[2] = {{err_pipe[0], POLLIN, 0}, {master, POLLIN, 0}};
    // A 10-second silence or a poll error ends the collection with whatever was read so far.
    if (::poll(fds, 2, 10000) <= 0) break;
    if (fds[1].revents & POLLIN) {
      if (::read(master, buffer, sizeof buffer) <= 0) fds[1].fd = -1;  // the echo, drained
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      ssize_t n = ::read(err_pipe[0], buffer, sizeof buffer);
      // End of file on the pipe means the child has closed standard error, normally because it
      // exited.
      if (n <= 0) break;
      err.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(err_pipe[0]);
  ::close(master);
  // The child is reaped so that no zombie is left; its exit status is not examined.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return err;
}

TEST_F(EncryptMode, PromptsOnStandardErrorOnlyAtATerminal) {
  ASSERT_TRUE(WriteFile(cfgPath(), kConfig, 0644));
  // The typed text ends with a newline, so the end-of-file key that follows falls at the start of
  // a line.
  std::string err = RunAtTerminal(work_.path(), folders_.env(), "z terminalu\n");
  EXPECT_TRUE(
      err.starts_with("Zadajte heslo k databaze ustredne, potom Enter a Ctrl+D "
                      "(prazdne: heslo z config.json): "))
      << err;
  EXPECT_NE(err.find(" Heslo k databaze ustredne zasifrovane a ulozene do config.json\n"), std::string::npos) << err;
  EXPECT_EQ(DecryptSecret(fileConfig().FreePBX.Password).value_or("<error>"), "z terminalu");

  // Piped: no prompt, the log line alone.
  ProgramRun piped = Run(kConfig, "z rury\n");
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find("Zadajte"), std::string::npos) << piped.err;
  // Exactly one newline in the piped run: no prompt line, only the single log line.
  EXPECT_EQ(std::count(piped.err.begin(), piped.err.end(), '\n'), 1) << piped.err;
}

}  // namespace
