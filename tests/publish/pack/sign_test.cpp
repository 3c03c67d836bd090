// Signing one file with the real osslsigncode and the code-signing material
// of the updater_codesign fixture, and the uninstaller's helper run the way
// makensis runs it. Linux only: the signing tool runs natively.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/pack/sign.h"
#include "publish/platform/file_io.h"
#include "publish/platform/process.h"
#include "publish/rules/authenticode.h"
#include "temp_dir.h"

namespace {

using test_support::read_file;

// Follows signing from its options to the bytes on disk. The tests that sign copy a fixture into a
// fresh temporary folder, sign the copy, and read it back with authenticode_of_file or compare it
// with the fixture byte for byte. The fixtures are only read, so the tests share no changing state
// except the process environment, which the last test sets and clears again. The option and
// argument tests start no tool.
const std::string material = PUBLISH_CODESIGN_FIXTURES;

// Overwrites what is at the target, so a test can put an unsigned program back over a signed one.
// An ASSERT_ macro leaves only the function it stands in: a failed copy marks the test as failed,
// but the caller goes on.
void copy(const std::string& from, const std::string& to) {
    std::string error;
    ASSERT_TRUE(replace_file(to, read_file(from), error)) << error;
}

// The password file is the caller's choice, so the same key serves for a right and a wrong
// password. Fields not set here keep the defaults of SigningOptions.
SigningOptions pkcs12_options(const std::string& password_file) {
    SigningOptions options;
    options.pkcs12 = material + "/publisher-one.p12";
    options.password_file = password_file;
    return options;
}

TEST(Signing, OptionsAreCheckedBeforeAnythingRuns) {
    SigningOptions none;
    EXPECT_FALSE(signing_requested(none));
    struct Case {
        const char* name;
        // Filled by position: tool, PKCS#12 file, PKCS#11 module, key URI, certificate, password
        // file, time-stamp URL, and a last number. Reordering the fields of SigningOptions would
        // change what the rows mean.
        SigningOptions options;
        const char* problem;  // empty: none
    } cases[] = {
        {"a PKCS#12 file", {"osslsigncode", "k.p12", "", "", "", "pw", "", 600}, ""},
        {"a token", {"osslsigncode", "", "m.so", "pkcs11:x", "c.pem", "pin", "", 600}, ""},
        {"both", {"osslsigncode", "k.p12", "m.so", "pkcs11:x", "c.pem", "pw", "", 600},
         "with one key"},
        {"a token without its certificate", {"osslsigncode", "", "m.so", "pkcs11:x", "", "pin", "",
                                             600}, "--sign-cert"},
        {"a certificate alone", {"osslsigncode", "", "", "", "c.pem", "pin", "", 600},
         "--sign-pkcs11-module"},
        {"no password file", {"osslsigncode", "k.p12", "", "", "", "", "", 600},
         "never from the command line"},
        {"a line break", {"osslsigncode", "k\n.p12", "", "", "", "pw", "", 600}, "line break"},
        {"a line break in the URL", {"osslsigncode", "k.p12", "", "", "", "pw", "http://a/\r",
                                     600}, "line break"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Incomplete options still count as a request to sign, even a certificate without a key.
        // They therefore get a message from signing_problem and are not taken for a build without
        // signing.
        EXPECT_TRUE(signing_requested(c.options));
        const std::string problem = signing_problem(c.options);
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "");
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
}

// Other processes can often read a command line, so the password travels as a file name after
// -readpass. Comparing the whole list also fixes the order and rules out extra arguments.
TEST(Signing, ArgumentsCarryTheFileNamesOfSecretsNeverTheSecrets) {
    SigningOptions p12 = pkcs12_options("pw.txt");
    p12.timestamp_url = "http://127.0.0.1:1/";
    EXPECT_EQ(osslsigncode_arguments(p12),
              (std::vector<std::string>{"sign", "-h", "sha256", "-pkcs12", p12.pkcs12, "-readpass",
                                        "pw.txt", "-ts", "http://127.0.0.1:1/"}));
    // No time-stamp URL is set here, so the expected list ends with the password file and has no
    // -ts.
    SigningOptions token;
    token.pkcs11_module = "m.so";
    token.pkcs11_uri = "pkcs11:token=t;object=k";
    token.certificate = "c.pem";
    token.password_file = "pin.txt";
    EXPECT_EQ(osslsigncode_arguments(token),
              (std::vector<std::string>{"sign", "-h", "sha256", "-pkcs11module", "m.so", "-key",
                                        "pkcs11:token=t;object=k", "-certs", "c.pem", "-readpass",
                                        "pin.txt"}));
}

TEST(Signing, SignsInPlaceAndLeavesSignedFilesAndOtherFilesAlone) {
    const test_support::TempDir dir;
    const SigningOptions options = pkcs12_options(material + "/publisher-one.password");
    const std::string program = dir.file("app.exe");
    copy(material + "/unsigned.exe", program);
    const SignResult made = sign_in_place(options, program);
    ASSERT_EQ(made.state, SignResult::signed_now) << made.reason;
    EXPECT_NE(made.signer.find("CN=Test Publisher One"), std::string::npos) << made.signer;
    const Authenticode facts = authenticode_of_file(program);
    EXPECT_EQ(facts.signer.subject, "O=Test Org,CN=Test Publisher One");
    // No "app.exe.signing" may stay beside the program after a success. The failure test asks the
    // same after each failed attempt.
    EXPECT_FALSE(path_exists(program + ".signing"));

    // Signed by someone else before: shipped as it is, with who signed it.
    const std::string theirs = dir.file("theirs.dll");
    copy(material + "/other.exe", theirs);
    const SignResult kept = sign_in_place(options, theirs);
    EXPECT_EQ(kept.state, SignResult::already_signed);
    EXPECT_NE(kept.signer.find("CN=Test Publisher Two"), std::string::npos);
    // Equal bytes show more than an unchanged signer would: nothing was added to the file or
    // rewritten in it.
    EXPECT_EQ(read_file(theirs), read_file(material + "/other.exe"));

    const std::string text = dir.file("readme.exe");
    // PEM text under an .exe name: here the content decides, while is_signed_kind goes by the name
    // alone.
    copy(material + "/publisher-one.pem", text);
    EXPECT_EQ(sign_in_place(options, text).state, SignResult::not_a_program);
}

TEST(Signing, FailuresGiveTheToolsReasonAndLeaveTheFile) {
    const test_support::TempDir dir;
    const std::string program = dir.file("app.exe");
    copy(material + "/unsigned.exe", program);
    std::string error;
    ASSERT_TRUE(replace_file(dir.file("wrong"), "not the password", error)) << error;
    struct Case {
        const char* name;
        SigningOptions options;
        // A part of the expected reason. "imestamp" lacks its first letter so that it matches both
        // "Timestamp" and "timestamp".
        const char* reason;
    } cases[] = {
        {"a wrong password", pkcs12_options(dir.file("wrong")), "osslsigncode could not sign"},
        {"an unreachable time-stamp server",
         [&] {
             SigningOptions options = pkcs12_options(material + "/publisher-one.password");
             // Relies on nothing listening on this loopback port. Key and password are right in
             // this row, so only the time stamp can fail.
             options.timestamp_url = "http://127.0.0.1:9/";
             return options;
         }(),
         "imestamp"},
        {"no signing tool",
         [&] {
             SigningOptions options = pkcs12_options(material + "/publisher-one.password");
             // A path inside the fresh folder names no program, whatever is installed on the
             // machine.
             options.osslsigncode = dir.file("no-such-osslsigncode");
             return options;
         }(),
         "--osslsigncode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignResult result = sign_in_place(c.options, program);
        EXPECT_EQ(result.state, SignResult::failed);
        EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
        // The rows share one program, so each needs the one before to have left it unsigned. The
        // time-stamp row must not leave a signature without its time stamp either.
        EXPECT_EQ(read_file(program), read_file(material + "/unsigned.exe"));
        EXPECT_FALSE(path_exists(program + ".signing"));
    }
}

// The helper as makensis runs it: from the scratch folder, with only the
// uninstaller's path.
TEST(Signing, TheUninstallerHelperSignsTheFileItIsGiven) {
    const test_support::TempDir dir;
    const std::string scratch = dir.file("scratch");
    ASSERT_TRUE(std::filesystem::create_directory(scratch));
    // Parameters a shell would misread if they were ever shell text.
    const std::string odd = dir.file("$(touch pwned) `x` \"q\" 'a' ;&|*");
    copy(material + "/publisher-one.password", odd);
    std::string error;
    ASSERT_TRUE(write_uninstaller_helper(scratch, pkcs12_options(odd), error)) << error;
    // makensis puts the uninstaller's path in place of %1, and "= 0" makes any other exit code
    // stop the build. The helper's path is relative, so it is found only from the scratch folder.
    EXPECT_EQ(uninstfinalize_line(), "!uninstfinalize '\"./sign-uninstaller\" \"%1\"' = 0");

    const std::string uninstaller = dir.file("makensis-temporary");
    copy(material + "/unsigned.exe", uninstaller);
    ProcessRun run;
    // With sh -c, the first argument after the command text becomes $0. The path thus stands in
    // for %1 without being pasted into shell text.
    run.argv = {"/bin/sh", "-c", "\"./sign-uninstaller\" \"$0\"", uninstaller};
    run.working_directory = scratch;
    run.timeout_seconds = 120;
    const ProcessResult ran = run_process(run);
    EXPECT_EQ(ran.exit_code, 0) << ran.output << ran.error;
    EXPECT_EQ(authenticode_of_file(uninstaller).signer.subject, "O=Test Org,CN=Test Publisher One");
    // Had the odd name been expanded, "touch pwned" would have left a file in the helper's working
    // folder. The folder above it is checked as well.
    EXPECT_FALSE(path_exists(dir.file("pwned")));
    EXPECT_FALSE(path_exists(scratch + "/pwned"));

    // A failing signature fails the helper, which fails the build.
    ASSERT_TRUE(replace_file(odd, "wrong", error));
    // The first run signed this file, and an already signed file is left alone, so the second run
    // needs an unsigned one to have something to fail on.
    copy(material + "/unsigned.exe", uninstaller);
    // The helper is not written again after the password changed, so its failure shows that it
    // reads the password file when it runs.
    const ProcessResult failed = run_process(run);
    EXPECT_NE(failed.exit_code, 0);
    EXPECT_EQ(authenticode_of_file(uninstaller).state, Authenticode::not_signed);
}

}  // namespace

namespace {

// Only the last extension counts, and it needs its dot: "app.exe.config" and a bare "exe" are both
// refused.
TEST(Signing, ProgramsAreTheExeAndDllFilesInAnyCase) {
    for (const char* name : {"app.exe", "A.EXE", "lib\\x.Dll", "updater.exe"})
        EXPECT_TRUE(is_signed_kind(name)) << name;
    for (const char* name : {"exe", ".ex", "app.exe.config", "notes.txt", "x.sys", "dll"})
        EXPECT_FALSE(is_signed_kind(name)) << name;
}

TEST(Signing, SignFilesNotesEachFileAndStopsAtTheFirstFailure) {
    const test_support::TempDir dir;
    copy(material + "/unsigned.exe", dir.file("a.exe"));
    copy(material + "/other.exe", dir.file("b.dll"));
    copy(material + "/unsigned.exe", dir.file("c.exe"));
    std::vector<std::string> notes;
    std::string error;
    // Each pair holds the path to sign and the name to report, so b.dll appears in the notes as
    // lib\b.dll.
    ASSERT_TRUE(sign_files(pkcs12_options(material + "/publisher-one.password"),
                           {{dir.file("a.exe"), "a.exe"}, {dir.file("b.dll"), "lib\\b.dll"}},
                           notes, error))
        << error;
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "signed a.exe");
    // rfind with position 0 finds the text only at the very start, so this fixes how the note
    // begins and leaves its end open.
    EXPECT_EQ(notes[1].rfind("lib\\b.dll is already signed by \"O=Test Org,CN=Test Publisher Two\"",
                             0),
              0u)
        << notes[1];

    ASSERT_TRUE(replace_file(dir.file("wrong"), "wrong", error));
    notes.clear();
    // a.exe was signed by the first call and would add an "already signed" note if the loop went
    // on after c.exe. The empty notes therefore prove that it stopped.
    EXPECT_FALSE(sign_files(pkcs12_options(dir.file("wrong")),
                            {{dir.file("c.exe"), "c.exe"}, {dir.file("a.exe"), "a.exe"}}, notes,
                            error));
    EXPECT_EQ(error.rfind("cannot sign c.exe: osslsigncode could not sign", 0), 0u) << error;
    EXPECT_TRUE(notes.empty());
}

TEST(Signing, APasswordFromTheEnvironmentGoesToAPrivateFile) {
    const test_support::TempDir dir;
    ::setenv("SIGN_TEST_PASSWORD", "pass word 1", 1);
    SigningOptions options;
    std::string error;
    ASSERT_TRUE(password_file_from_environment("SIGN_TEST_PASSWORD", dir.file("password"), options,
                                               error))
        << error;
    EXPECT_EQ(options.password_file, dir.file("password"));
    EXPECT_EQ(read_file(dir.file("password")), "pass word 1");
    // The mask drops the set-id and sticky bits. What remains must be exactly read and write for
    // the owner, with nothing for group or others.
    EXPECT_EQ(std::filesystem::status(dir.file("password")).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::unsetenv("SIGN_TEST_PASSWORD");
    // An unset variable is an error that names it, not an empty password.
    EXPECT_FALSE(password_file_from_environment("SIGN_TEST_PASSWORD", dir.file("again"), options,
                                                error));
    EXPECT_NE(error.find("SIGN_TEST_PASSWORD is not set"), std::string::npos) << error;
}

}  // namespace
