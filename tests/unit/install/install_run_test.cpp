// The run that writes, against a scripted NAS: order of commands and reports, the failure rows
// after the survey, the build log classification and the readiness wait.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/settings.hpp"
#include "core/shell.hpp"
#include "inspection/folder_access.hpp"
#include "inspection/free_space.hpp"
#include "inspection/install_location.hpp"
#include "install/container_args.hpp"
#include "install/install_lock.hpp"
#include "install/readiness.hpp"
#include "run_fixture.hpp"

TEST(InstallRun, BuildPathFromFirstCheckToReady) {
    FakeRemote nas;
    healthyNas(nas);
    Reports reports;
    ASSERT_TRUE(runBuild(nas, reports)) << failure(runBuild(nas, reports));

    auto calls = nas.calls();
    const std::string log = qv::shellQuote(kRoot + "/installation.log");
    const std::string label =
        std::string(qv::settings::installerLabel) + "=" + std::string(qv::settings::version);
    EXPECT_EQ(ran(nas, "getent ahostsv4"), !qv::settings::mirrorHost.empty());
    EXPECT_FALSE(ran(nas, "/dev/dri/renderD128"));  // no render device in the build path
    EXPECT_TRUE(
        ran(nas, "umask 077; " + qv::commandArgs({kDocker, "build", "--progress", "plain"})));
    EXPECT_TRUE(ran(
        nas, qv::commandArgs({"--label", label, "-t", "quorvia-helper:0.8.8-installer2", kRoot}) +
                 " > " + log + " 2>&1"));

    // Extraction: exact command (the root marked unfinished as soon as it exists), archive as
    // input, generated files in build form.
    const std::string extract =
        "umask 077; mkdir -p '/volume1/docker' && (cd -P '/volume1/docker' && " +
        qv::folderCli::rootOnlyChain() +
        ") && mkdir "
        "'/volume1/docker/quorvia-helper' && printf %s 'installer=" +
        std::string(qv::settings::installerLabel) +
        "\nversion=" + std::string(qv::settings::version) +
        "\nimage=quorvia-helper:0.8.8-installer2\n' > "
        "'/volume1/docker/quorvia-helper/.quorvia-setup-unfinished' && mkdir "
        "'/volume1/docker/quorvia-helper/data' && tar -xzf - -C "
        "'/volume1/docker/quorvia-helper'";
    const FakeRemote::Call* extraction = nullptr;
    for (const auto& c : calls)
        if (c.command == extract)
            extraction = &c;
    ASSERT_NE(extraction, nullptr);
    const auto entries = tartest::readTar(tartest::gunzip(extraction->input));
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2].name, "docker-compose.yaml");
    EXPECT_NE(entries[2].data.find("    build: .\n    image: quorvia-helper:0.8.8-installer2\n"),
              std::string::npos);
    EXPECT_EQ(entries[2].data.find("devices:"), std::string::npos);

    // Start, probe, the helper's own look at each folder and scan come last, in this order,
    // with the exact lines; then only the mark goes, the one file the run deletes, and the
    // installation lock is given back.
    EXPECT_EQ(calls.back().command, qv::lockCli::release(qv::kInstallLockPath));
    calls.pop_back();
    ASSERT_GE(calls.size(), 6u);
    // The whole list is the golden table's (ContainerArgs); here: the plan's list with the
    // resolved install root and the build tag, no render device.
    const qv::installPlan started = plan();
    EXPECT_EQ(calls[calls.size() - 6].command,
              qv::commandArgs(qv::containerStartArgs(qv::dockerCli(kDocker), started,
                                                     {.installRoot = kRoot},
                                                     "quorvia-helper:0.8.8-installer2")));
    EXPECT_EQ(calls[calls.size() - 6].command.find("'--device'"), std::string::npos);
    // The probe gets the pairing record's key on its standard input, never in its command.
    EXPECT_EQ(calls[calls.size() - 5].command,
              qv::commandArgs({kDocker, "exec", "-i", "quorvia-helper", "node", "-e",
                               std::string(qv::kHealthProbeScript)}));
    EXPECT_EQ(calls[calls.size() - 5].input, kToken + "\n");
    for (const auto& [index, container] :
         {std::pair{4u, "/media/Filme"}, std::pair{3u, "/media/Serien"}}) {
        EXPECT_EQ(calls[calls.size() - index].command,
                  qv::commandArgs({kDocker, "exec", "quorvia-helper", "node", "-e",
                                   std::string(qv::kFolderListScript), "--", container}));
    }
    EXPECT_EQ(calls[calls.size() - 2].command,
              qv::commandArgs({kDocker, "exec", "quorvia-helper", "node", "-e",
                               std::string(qv::kScanTriggerScript)}));
    EXPECT_EQ(calls.back().command,
              "rm -f '/volume1/docker/quorvia-helper/.quorvia-setup-unfinished'");

    EXPECT_EQ(reports.phases(),
              (std::vector<std::string>{"Prüfen", "Übertragen", "Installieren", "Starten",
                                        "Verbindung prüfen", "Analyse vorbereiten", "Bereit"}));
    std::lock_guard lock(reports.mu);
    for (std::size_t i = 0; i + 1 < reports.list.size(); ++i) {
        EXPECT_TRUE(reports.list[i].Running);
        EXPECT_FALSE(reports.list[i].Ready || reports.list[i].Failed);
        EXPECT_FALSE(reports.list[i].Connection.has_value());
    }
    const qv::progress& last = reports.list.back();
    EXPECT_EQ(last.Detail, "Helper installiert, gestartet und mit Zugriffsschlüssel geprüft.");
    EXPECT_TRUE(last.Ready);
    EXPECT_FALSE(last.Running || last.Failed);
    ASSERT_TRUE(last.Connection.has_value());
    EXPECT_EQ(last.Connection->Project, kRoot);
    EXPECT_EQ(last.Connection->MovieFolders, std::vector<std::string>{"/volume1/Filme"});
    EXPECT_EQ(last.Connection->SeriesFolders, std::vector<std::string>{"/volume1/Serien"});
    EXPECT_EQ(last.Connection->Series, "/volume1/Serien");
    EXPECT_EQ(last.Connection->Token, kToken);
    // The connection file on the NAS holds the reported record.
    EXPECT_NE(entries[4].data.find("\"seriesFolders\": [\n    \"/volume1/Serien\"\n  ]"),
              std::string::npos);
}

// Without the automatic analysis both the scan command and its phase are absent, and the run still
// ends in the ready state.
TEST(InstallRun, WithoutAutomaticNoScan) {
    FakeRemote nas;
    healthyNas(nas);
    Reports reports;
    ASSERT_TRUE(runBuild(nas, reports, choice(false)));
    EXPECT_FALSE(ran(nas, "subtitles/scan"));
    EXPECT_EQ(reports.phases().back(), "Bereit");
    for (const auto& phase : reports.phases())
        EXPECT_NE(phase, "Analyse vorbereiten");
}

TEST(InstallRun, FailureRows) {
    struct Case {
        const char* what;
        std::string command;  // the rule put in front of the healthy answers
        qv::RunResult answer;
        std::string message;
        std::string notRun;  // a later command that must not have run
        // The answer to the first call of the command when it differs (a folder that passes
        // the first check and fails the one right before the container start).
        std::optional<qv::RunResult> firstAnswer = std::nullopt;
    };
    const Case cases[] = {
        {"extraction", "umask 077; mkdir -p ", failed("mkdir: File exists", 1),
         "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und wird "
         "nicht automatisch überschrieben.",
         "'build'"},
        {"extraction cut by the connection", "umask 077; mkdir -p ", lost(),
         "Übertragung fehlgeschlagen. Ein angelegter Ordner bleibt zur Prüfung erhalten und wird "
         "nicht automatisch überschrieben.",
         "'build'"},
        {"container start", "'run' '-d'", failed("port is already allocated", 125),
         "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits belegt "
         "ist. Vorhandene Container und Dateien wurden nicht gelöscht.",
         "'exec'"},
        {"other version", "(async", ok("{\"ready\":true,\"version\":\"0.9.20\"}"), kNotReady,
         "subtitles/scan"},
        {"wrong key", "(async", failed("", 2), kNotReady, "subtitles/scan"},
        {"not json", "(async", ok("ready"), kNotReady, "subtitles/scan"},
        {"scan refused", "subtitles/scan", failed("", 1),
         "Helper installiert und erreichbar. Die automatische Untertitelanalyse konnte noch nicht "
         "gestartet werden; bitte im Helper-Statusbildschirm erneut starten.",
         ""},
        {"build lost connection", "'build' '--progress'", lost(),
         "Die SSH-Verbindung zum NAS wurde unterbrochen. Der Build kann auf dem NAS noch laufen. "
         "Bitte den NAS-Status prüfen und SSH für die Dauer der Einrichtung freigeben. Die Dateien "
         "bleiben erhalten.",
         "tail -n 80"},
        {"helper cannot list a folder", "'--' '/media/Serien'",
         failed("unlisted /media/Serien\n", 1), qv::folderAccessMessage("/volume1/Serien").text(),
         "subtitles/scan"},
        {"helper's folder check without an answer", "'const fs=require", lost(),
         qv::kHelperCheckFailed, "subtitles/scan"},
        {"folder unreadable at the check before the start", "[ -d '/volume1/Serien' ]",
         failed("", 1),
         "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner mit installation.log "
         "und das gebaute Image bleiben auf dem NAS erhalten.",
         "'run' '-d'", ok("/volume1/Serien\n/volume1/Serien\n")},
        {"folder now leads out of its share", "[ -d '/volume1/Serien' ]", ok("/etc\n/etc\n"),
         "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der Installationsordner mit "
         "installation.log und das gebaute Image bleiben auf dem NAS erhalten.",
         "'run' '-d'", ok("/volume1/Serien\n/volume1/Serien\n")},
        {"folder check before the start cut short", "[ -d '/volume1/Serien' ]",
         ok("/volume1/Serien\n"),
         "Medienordner konnte nicht eindeutig geprüft werden. Der Installationsordner mit "
         "installation.log und das gebaute Image bleiben auf dem NAS erhalten.",
         "'run' '-d'", ok("/volume1/Serien\n/volume1/Serien\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        healthyNas(nas);
        if (c.firstAnswer) {
            nas.first(c.command, [&, calls = 0](const qv::Context&, const std::string&) mutable {
                return ++calls == 1 ? *c.firstAnswer : c.answer;
            });
        } else {
            nas.first(c.command, c.answer);
        }
        Reports reports;
        const qv::Status st = runBuild(nas, reports);
        EXPECT_EQ(failure(st), c.message);
        if (!c.notRun.empty()) {
            EXPECT_FALSE(ran(nas, c.notRun));
        }
        EXPECT_FALSE(removedAnything(nas));  // nothing is ever deleted
        std::lock_guard lock(reports.mu);
        for (const auto& p : reports.list)
            EXPECT_NE(p.Phase, "Bereit");
    }
}

// The helper's own environment may hold another key than the one the assistant drew (a
// helper.env put there by someone else): only the pairing record's key, fed to the probe on its
// standard input, makes the helper ready.
TEST(InstallRun, ProbeProvesThePairingRecordsKey) {
    for (const bool helperTakesTheRecordsKey : {true, false}) {
        SCOPED_TRACE(helperTakesTheRecordsKey ? "helper accepts the record's key"
                                              : "helper accepts only another key");
        FakeRemote nas;
        healthyNas(nas);
        const std::string accepted = helperTakesTheRecordsKey ? kToken : std::string(64, 'f');
        nas.onFed(healthProbe(), [&](const std::string& command, std::string_view input) {
            EXPECT_EQ(command.find(kToken), std::string::npos) << "no key on a command line";
            return input == accepted + "\n" ? ok(kReadyAnswer) : failed("", 2);
        });
        Reports reports;
        const qv::Status st = runBuild(nas, reports);
        EXPECT_EQ(failure(st), helperTakesTheRecordsKey ? "" : kNotReady);
        for (const auto& c : nas.commands())
            EXPECT_EQ(c.find(kToken), std::string::npos) << c;
    }
}

// One installation at a time: a run of another connection that holds the NAS's lock stops this
// one before it writes anything, and a run gives the lock back on every exit.
TEST(InstallRun, InstallationLockIsHeldFromTheFirstWriteToTheEnd) {
    const std::string busy =
        "Auf diesem NAS läuft bereits eine Installation; bitte warten, bis sie beendet ist, und "
        "die Einrichtung danach erneut starten.";
    const std::string take = qv::lockCli::take(qv::kInstallLockPath);
    const std::string release = qv::lockCli::release(qv::kInstallLockPath);
    struct Case {
        const char* what;
        std::string command;
        qv::RunResult answer;
        std::string message;
        bool taken;  // this run took the lock, so it gives it back at its end
    };
    const Case cases[] = {
        {"seen by the survey", qv::lockCli::check(qv::kInstallLockPath), ok("busy"), busy, false},
        {"taken first by the other run", take, ok("busy"), busy, false},
        {"not to be taken", take, failed("", 1),
         "Die Installation konnte auf dem NAS nicht gegen eine gleichzeitige zweite gesichert "
         "werden; bitte die SSH-Verbindung prüfen und die Einrichtung erneut starten.",
         false},
        {"start refused", "'run' '-d'", failed("boom", 125), "", true},
        {"ready", "", ok(""), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        healthyNas(nas);
        if (!c.command.empty())
            nas.first(c.command, c.answer);
        Reports reports;
        const qv::Status st = runBuild(nas, reports);
        if (!c.message.empty()) {
            EXPECT_EQ(failure(st), c.message);
        } else {
            EXPECT_EQ(static_cast<bool>(st), c.command.empty()) << failure(st);
        }
        const auto commands = nas.commands();
        const auto taken = std::find(commands.begin(), commands.end(), take);
        if (c.taken) {
            // Taken right before the first write, given back by the last command.
            ASSERT_NE(taken, commands.end());
            ASSERT_NE(taken + 1, commands.end());
            EXPECT_TRUE((taken + 1)->starts_with("umask 077; mkdir -p ")) << *(taken + 1);
            EXPECT_EQ(commands.back(), release);
        } else {
            EXPECT_FALSE(ran(nas, "mkdir")) << "nothing written";
            EXPECT_FALSE(ran(nas, release));
        }
        for (auto it = commands.begin(); it != taken && it != commands.end(); ++it)
            EXPECT_EQ(it->find("mkdir"), std::string::npos) << "written before the lock: " << *it;
    }
}

// A folder that is swapped for a link after the first check (here: the share now leads to /etc)
// is caught by the check right before the container start, which then never runs.
TEST(InstallRun, FoldersAreCheckedAgainRightBeforeTheMount) {
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "swapped" : "unchanged");
        FakeRemote nas;
        healthyNas(nas);
        int checks = 0;
        nas.first(qv::pathCli::readableFolderRealPaths("/volume1/Serien", "/volume1/Serien"),
                  [&](const qv::Context&, const std::string&) {
                      ++checks;
                      if (swapped && checks > 1)
                          return ok("/etc\n/etc\n");
                      return ok("/volume1/Serien\n/volume1/Serien\n");
                  });
        Reports reports;
        const qv::Status st = runBuild(nas, reports);

        const auto commands = nas.commands();
        std::vector<std::size_t> serienChecks;
        std::size_t build = 0, start = 0;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            if (commands[i].starts_with("[ -d '/volume1/Serien' ]"))
                serienChecks.push_back(i);
            if (commands[i].find("'build' '--progress'") != std::string::npos)
                build = i;
            if (commands[i].find("'run' '-d'") != std::string::npos)
                start = i;
        }
        ASSERT_EQ(serienChecks.size(), 2u);
        EXPECT_GT(serienChecks[1], build);
        if (swapped) {
            EXPECT_EQ(failure(st),
                      "Dieser Ordner verweist außerhalb einer NAS-Medienfreigabe. Der "
                      "Installationsordner mit installation.log und das gebaute Image bleiben auf "
                      "dem NAS erhalten.");
            EXPECT_FALSE(ran(nas, "'run' '-d'"));
            EXPECT_FALSE(removedAnything(nas));
        } else {
            EXPECT_TRUE(st) << failure(st);
            EXPECT_EQ(serienChecks[1] + 1, start);  // the last command before the start
        }
    }
}

TEST(InstallRun, BuildLogClassification) {
    struct Case {
        const char* what;
        qv::RunResult tail;
        std::string message;
    };
    const Case cases[] = {
        {"dns in capitals", ok("#5 0.3 Err:1 http://deb x\n#5 TEMPORARY FAILURE RESOLVING 'deb'\n"),
         kDnsBuild},
        {"dns wins over connect",
         ok("Could not connect to deb:80\nTemporary failure resolving 'deb'\n"), kDnsBuild},
        {"could not connect", ok("E: Could not connect to deb.debian.org:80\n"), kReachBuild},
        {"unable to connect", ok("Unable to connect to registry\n"), kReachBuild},
        {"anything else", ok("no space left on device\n"), kGenericBuild},
        {"tail fails", failed("tail: cannot open", 1), kGenericBuild},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        healthyNas(nas);
        nas.first(kDockerCli.build({"--progress"}), failed("", 1));
        nas.first(qv::fileCli::tail(kRoot + "/installation.log", 80), c.tail);
        Reports reports;
        EXPECT_EQ(failure(runBuild(nas, reports)), c.message);
        EXPECT_FALSE(ran(nas, "'run' '-d'"));
    }
}

// A Docker CLI without buildx refuses --progress; the same build runs once more without it, its
// output appended to the same log, and only that second result counts.
TEST(InstallRun, BuildAgainWithoutTheProgressFlagWhenTheCliRefusesIt) {
    const std::string refused =
        "DEPRECATED: The legacy builder is deprecated and will be removed in a future release.\n"
        "unknown flag: --progress\n\nUsage:  docker build [OPTIONS] PATH | URL | -\n";
    const std::string log = "'/volume1/docker/quorvia-helper/installation.log'";
    struct Case {
        const char* what;
        qv::RunResult firstTail;
        qv::RunResult second;  // the build without --progress
        qv::RunResult secondTail;
        std::string message;  // empty: the run goes on to "Bereit"
        int builds;
    };
    const Case cases[] = {
        {"second build succeeds", ok(refused), ok(""), ok(""), "", 2},
        {"second build ends in dns", ok(refused), failed("", 1),
         ok(refused + "Step 2/7 : RUN apt-get update\nTemporary failure resolving 'deb'\n"),
         kDnsBuild, 2},
        {"second build unreachable", ok(refused), failed("", 1),
         ok("E: Could not connect to deb.debian.org:80\n"), kReachBuild, 2},
        {"second tail unreadable", ok(refused), failed("", 1), failed("", 1), kGenericBuild, 2},
        {"second build cut by the connection", ok(refused), lost(), ok(""),
         "Die SSH-Verbindung zum NAS wurde unterbrochen. Der Build kann auf dem NAS noch laufen. "
         "Bitte den NAS-Status prüfen und SSH für die Dauer der Einrichtung freigeben. Die Dateien "
         "bleiben erhalten.",
         2},
        {"refused again: no third build", ok(refused), failed("", 125), ok(refused), kGenericBuild,
         2},
        {"other failure: no second build", ok("Unknown flag: --squash\n"), ok(""), ok(""),
         kGenericBuild, 1},
        {"first tail unreadable: no second build", failed("", 1), ok(""), ok(""), kGenericBuild, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::mutex mu;
        int tails = 0;
        FakeRemote nas;
        nas.on(qv::fileCli::tail(kRoot + "/installation.log", 80),
               [&](const qv::Context&, const std::string&) {
                   std::lock_guard lock(mu);
                   return ++tails == 1 ? c.firstTail : c.secondTail;
               });
        nas.on(kDockerCli.build({"--progress", "plain"}), failed("", 125));
        nas.on(kDockerCli.build({"--label"}), c.second);
        healthyNas(nas);
        Reports reports;
        const qv::Status st = runBuild(nas, reports, choice(false));
        EXPECT_EQ(failure(st), c.message);

        std::vector<std::string> builds;
        for (const auto& command : nas.commands())
            if (command.find("'build'") != std::string::npos)
                builds.push_back(command);
        ASSERT_EQ(builds.size(), static_cast<std::size_t>(c.builds));
        EXPECT_EQ(builds[0].find(" >> "), std::string::npos);
        EXPECT_NE(builds[0].find(" > " + log + " 2>&1"), std::string::npos);
        if (c.builds == 2) {
            // The same command but for the two arguments, appending to the same log.
            std::string expected = builds[0];
            expected.replace(expected.find(" '--progress' 'plain'"), 21, "");
            expected.replace(expected.find(" > " + log), 3, " >> ");
            EXPECT_EQ(builds[1], expected);
        }
        EXPECT_EQ(ran(nas, "'run' '-d'"), c.message.empty());
    }
}

TEST(InstallRun, HelperThatBecomesReadyIsAcceptedOnTheNextAttempt) {
    std::mutex mu;
    int attempts = 0;
    FakeRemote nas;
    nas.on(healthProbe(), [&](const qv::Context&, const std::string&) {
        std::lock_guard lock(mu);
        return ++attempts < 3 ? failed("", 1)
                              : ok("  {\"Ready\":true,\"VERSION\":\"" + kHelper + "\",\"x\":1}\n");
    });
    healthyNas(nas);
    Reports reports;
    qv::installTimings t = quick();
    t.readyWait = 10s;
    ASSERT_TRUE(runBuild(nas, reports, choice(false), t));
    EXPECT_EQ(attempts, 3);
}

// A connection that is gone fails every attempt at once: the wait ends on the first such
// failure instead of repeating attempts against nothing until its end.
TEST(InstallRun, ReadinessWaitEndsAtOnceOnALostConnection) {
    FakeRemote nas;
    healthyNas(nas);
    nas.first(healthProbe(), lost());
    Reports reports;
    qv::installTimings t = quick();
    t.readyWait = 10s;
    EXPECT_EQ(failure(runBuild(nas, reports, choice(), t)), kNotReady);
    int probes = 0;
    for (const auto& c : nas.commands())
        probes += c.find("(async") != std::string::npos ? 1 : 0;
    EXPECT_EQ(probes, 1);
    EXPECT_FALSE(ran(nas, "subtitles/scan"));
}

TEST(InstallRun, DeadlineInThePauseOfTheReadinessWaitIsTheTimeLimit) {
    FakeRemote nas;
    healthyNas(nas);
    nas.first(healthProbe(), failed("", 3));
    Reports reports;
    qv::installTimings t;  // product durations: the 3-second pause outlasts the deadline
    const qv::Context ctx = qv::Context::withTimeout({}, 300ms);
    const qv::Status st = runBuild(nas, reports, choice(), t, ctx);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().is(qv::ErrorKind::DeadlineExpired));
    EXPECT_EQ(qv::cleanFailure(st.error()), qv::kTimeLimitMessage);
}

TEST(InstallRun, DeadlineDuringTheContainerStartKeepsTheStartMessage) {
    FakeRemote nas;
    healthyNas(nas);
    nas.first(qv::commandArgs(kDockerCli.runArgv({"-d"})), {"", qv::Error::deadlineExpired()});
    Reports reports;
    // The start's own message, not the time limit; Docker said nothing, so no log is named.
    EXPECT_EQ(failure(runBuild(nas, reports)),
              "Der Container konnte nicht starten. Bitte prüfen, ob der Verbindungsport bereits "
              "belegt ist. Vorhandene Container und Dateien wurden nicht gelöscht.");
    EXPECT_FALSE(ran(nas, "container-start.log"));
}

TEST(InstallRun, ShortOfSpaceStopsBeforeAnythingIsWritten) {
    FakeRemote nas;
    healthyNas(nas);
    nas.first(qv::pathCli::freeSpaceAtNearestFolder("/volume1/docker"),
              ok("Filesystem 1024-blocks Used Available Capacity Mounted on\n"
                 "/dev/md2 102400 100352 2048 98% /volume1\n"));
    Reports reports;
    EXPECT_EQ(failure(runBuild(nas, reports)), qv::spaceMessage(16 * 1048576, 2 * 1048576).text());
    const auto commands = nas.commands();
    ASSERT_FALSE(commands.empty());
    // The probe comes after the existing-installation check and is the last command.
    EXPECT_NE(commands.back().find("df -Pk"), std::string::npos);
    EXPECT_TRUE(ran(nas, "ps -a --format"));
    EXPECT_FALSE(ran(nas, "mkdir"));
    EXPECT_FALSE(ran(nas, "'info'"));  // the build path leaves Docker's root alone
    EXPECT_EQ(reports.phases(), std::vector<std::string>{"Prüfen"});
}

TEST(InstallRun, UnfinishedRootIsContinued) {
    FakeRemote nas;
    unfinishedNas(nas);
    Reports reports;
    const qv::Status st = runBuild(nas, reports);
    ASSERT_TRUE(st) << failure(st);

    const auto commands = nas.commands();
    // The root is written into only while it is still the one the survey found, data/ kept.
    const std::string r = qv::shellQuote(kRoot);
    const std::string m = qv::shellQuote(kRoot + "/.quorvia-setup-unfinished");
    const std::string mark = qv::unfinishedMarkContent("quorvia-helper:0.8.8-installer2");
    const std::string extract =
        "umask 077; [ -d " + r + " ] && [ ! -L " + r + " ] && [ -O " + r + " ] && [ -f " + m +
        " ] && [ ! -L " + m + " ] && [ -O " + m + " ] && [ \"$(cat " + m +
        ")\" = " + qv::shellQuote(mark.substr(0, mark.size() - 1)) + " ] && printf %s " +
        qv::shellQuote(mark) + " > " + m + " && { [ -d " + qv::shellQuote(kRoot + "/data") +
        " ] || mkdir " + qv::shellQuote(kRoot + "/data") + "; } && tar -xzf - -C " + r;
    EXPECT_NE(std::find(commands.begin(), commands.end(), extract), commands.end());
    for (const auto& c : commands)
        EXPECT_FALSE(c.starts_with("umask 077; mkdir -p ")) << c;
    // The built image is built again; the attempt's container goes right before the new start.
    EXPECT_TRUE(ran(nas, "'build' '--progress' 'plain'"));
    const auto removed = std::find(commands.begin(), commands.end(),
                                   qv::commandArgs({kDocker, "rm", "-f", "quorvia-helper"}));
    ASSERT_NE(removed, commands.end());
    ASSERT_NE(removed + 1, commands.end());
    EXPECT_TRUE((removed + 1)->starts_with(qv::commandArgs({kDocker, "run", "-d"})))
        << *(removed + 1);
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ(commands[commands.size() - 2], "rm -f " + m);
    EXPECT_EQ(commands.back(), qv::lockCli::release(qv::kInstallLockPath));
    EXPECT_EQ(reports.phases().back(), "Bereit");
}

// Only a failure after the install root was made (or found unfinished) says that a new attempt
// continues; a survey refusal or a failed extraction does not.
TEST(InstallRun, FailuresAfterTheRootWasMadeAreResumable) {
    struct Case {
        const char* what;
        bool unfinished;
        std::string command;
        qv::RunResult answer;
        bool resumable;
    };
    const Case cases[] = {
        {"start refused", false, "'run' '-d'", failed("boom", 125), true},
        {"scan refused", false, "subtitles/scan", failed("", 1), true},
        {"mark not removed", false, "rm -f '", failed("", 1), true},
        {"extraction refused", false, "umask 077; mkdir -p ", failed("", 1), false},
        {"survey refusal", false, "ps -a --format", ok("exists"), false},
        {"continued: leftover container not removed", true, "'rm' '-f' 'quorvia-helper'",
         failed("", 1), true},
        {"continued: root changed since the survey", true, "umask 077; [ -d ", failed("", 1),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRemote nas;
        if (c.unfinished)
            unfinishedNas(nas);
        else
            healthyNas(nas);
        nas.first(c.command, c.answer);
        Reports reports;
        const qv::Status st = runBuild(nas, reports);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().is(qv::ErrorKind::Resumable), c.resumable) << failure(st);
    }
}

TEST(InstallRun, ProbeOutputRules) {
    EXPECT_TRUE(qv::probeSaysReady(kReadyAnswer));
    const std::string v = "\"" + kHelper + "\"";
    EXPECT_TRUE(qv::probeSaysReady(" {\"READY\":true,\"Version\":" + v + ",\"extra\":[1]} "));
    EXPECT_FALSE(qv::probeSaysReady("{\"ready\":false,\"version\":" + v + "}"));
    EXPECT_FALSE(qv::probeSaysReady("{\"ready\":true,\"version\":\"" + kHelper + " \"}"));
    EXPECT_FALSE(qv::probeSaysReady("{\"ready\":\"true\",\"version\":" + v + "}"));
    EXPECT_FALSE(qv::probeSaysReady("{\"ready\":true}"));
    EXPECT_FALSE(qv::probeSaysReady("[true]"));
    EXPECT_FALSE(qv::probeSaysReady("warning\n{\"ready\":true,\"version\":" + v + "}"));
}

TEST_F(PrebuiltRun, UgreenWithRenderDevice) {
    FakeRemote nas;
    prebuiltNas(nas, true);
    Reports reports;
    const qv::Status st = qv::installUsingImage(
        {}, connected(nas), plan(choice(), "ugreen", bundle_), payload(), reports.fn(), quick());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_FALSE(ran(nas, "'build'"));
    const auto commands = nas.commands();
    // Start, probe, the two folder checks and the scan come last, then the mark goes and the
    // lock is given back.
    const std::string start = commands[commands.size() - 7];
    EXPECT_NE(start.find("'--volume' '" + kRoot +
                         "/data:/data' '--device' '/dev/dri/renderD128:/dev/dri/renderD128:rwm' "
                         "'--volume' '/volume1/Filme:/media/Filme:ro'"),
              std::string::npos);
    EXPECT_TRUE(start.ends_with(" '" + archive_.imageID + "'"));
    for (const auto& c : nas.calls()) {
        if (c.command.starts_with("umask 077; cat > ")) {
            EXPECT_EQ(c.input, image_);
        }
        if (c.command.starts_with("umask 077; mkdir -p ")) {
            const auto entries = tartest::readTar(tartest::gunzip(c.input));
            ASSERT_EQ(entries.size(), 5u);
            EXPECT_EQ(entries[2].data.find("build: ."), std::string::npos);
            EXPECT_NE(entries[2].data.find("    image: " + archive_.imageID + "\n"),
                      std::string::npos);
            EXPECT_TRUE(entries[2].data.ends_with(
                "    devices:\n      - /dev/dri/renderD128:/dev/dri/renderD128:rwm\n"));
        }
    }
    std::lock_guard lock(reports.mu);
    EXPECT_EQ(reports.list.back().Connection->RenderDevice, "/dev/dri/renderD128");
    EXPECT_TRUE(std::filesystem::exists(dir_ / "helper-amd64.tar.gz"));  // image folder kept
}

// Containerd's image store names the image by its manifest's digest: the container starts by
// that, and the compose file is written again to name it, whole at every moment.
TEST_F(PrebuiltRun, ContainerdStoreStartsTheImageByTheIdDockerConfirmed) {
    containerdStore_ = true;
    FakeRemote nas;
    prebuiltNas(nas, false);
    Reports reports;
    const qv::Status st = qv::installUsingImage(
        {}, connected(nas), plan(choice(), "ugreen", bundle_), payload(), reports.fn(), quick());
    ASSERT_TRUE(st) << st.error().message();
    const std::string managed = "sha256:" + std::string(64, '7');
    bool started = false, rewritten = false;
    for (const auto& c : nas.calls()) {
        if (c.command.find("'run' '-d'") != std::string::npos) {
            EXPECT_TRUE(c.command.ends_with(" '" + managed + "'")) << c.command;
            EXPECT_TRUE(rewritten) << "the compose file names the image before the start";
            started = true;
        }
        if (c.command == "umask 077; cat > '" + kRoot + "/.docker-compose.yaml.new' && mv -f '" +
                             kRoot + "/.docker-compose.yaml.new' '" + kRoot +
                             "/docker-compose.yaml'") {
            EXPECT_NE(c.input.find("    image: " + managed + "\n"), std::string::npos) << c.input;
            EXPECT_EQ(c.input.find(archive_.imageID), std::string::npos);
            rewritten = true;
        }
    }
    EXPECT_TRUE(started);
    EXPECT_TRUE(rewritten);
}

// A fresh run of the assistant against a NAS whose Docker already holds the image: the classic
// store's ID is enough and nothing is fetched, sent or loaded; containerd's store needs the
// archive's facts, so there the image is fetched and loaded as always.
TEST_F(PrebuiltRun, ImageDockerHoldsIsFetchedOnlyWhereTheStoreNeedsTheArchive) {
    int fetched = 0;
    bundle_->prepare = [&](const qv::Context&, const qv::imageRecord&) {
        ++fetched;
        return qv::Result<qv::uniqueFd>(
            qv::uniqueFd(::open((dir_ / "helper-amd64.tar.gz").c_str(), O_RDONLY | O_CLOEXEC)));
    };
    heldBefore_ = true;
    for (const bool containerd : {false, true}) {
        SCOPED_TRACE(containerd ? "containerd store" : "classic store");
        containerdStore_ = containerd;
        loaded_ = false;
        fetched = 0;
        FakeRemote nas;
        prebuiltNas(nas, false);
        Reports reports;
        const qv::Status st =
            qv::installUsingImage({}, connected(nas), plan(choice(), "ugreen", bundle_), payload(),
                                  reports.fn(), quick());
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(fetched, containerd ? 1 : 0);
        EXPECT_EQ(ran(nas, "'load'"), containerd);
        EXPECT_EQ(ran(nas, "umask 077; cat > '" + kRoot + "/helper-image.tar.gz'"), containerd);
        const std::string reference =
            containerd ? "sha256:" + std::string(64, '7') : archive_.imageID;
        bool started = false;
        for (const auto& c : nas.commands()) {
            if (c.find("'run' '-d'") != std::string::npos) {
                EXPECT_TRUE(c.ends_with(" '" + reference + "'")) << c;
                started = true;
            }
        }
        EXPECT_TRUE(started);
    }
}

// A kernel without CFS: the second start drops only the CPU limit, and the compose file in the
// install root becomes the archive's own without its cpus line.
TEST_F(PrebuiltRun, KernelWithoutCfsStartsWithoutTheCpuLimit) {
    FakeRemote nas;
    int starts = 0;
    nas.on(
        qv::commandArgs(kDockerCli.runArgv({"-d"})), [&](const qv::Context&, const std::string&) {
            return ++starts == 1 ? failed(
                                       "docker: Error response from daemon: NanoCPUs can not be "
                                       "set, as your kernel does not support CPU CFS scheduler or "
                                       "the cgroup is not mounted.",
                                       125)
                                 : ok("0123abcd\n");
        });
    nas.on(qv::fileCli::writeOwnerOnly(kRoot + "/docker-compose.yaml"), ok(""));
    prebuiltNas(nas, false);
    Reports reports;
    const qv::Status st = qv::installUsingImage(
        {}, connected(nas), plan(choice(), "ugreen", bundle_), payload(), reports.fn(), quick());
    ASSERT_TRUE(st) << st.error().message();
    std::vector<std::string> runs;
    std::string archived, rewritten;
    for (const auto& c : nas.calls()) {
        if (c.command.find("'run' '-d'") != std::string::npos)
            runs.push_back(c.command);
        if (c.command.starts_with("umask 077; mkdir -p "))
            archived = tartest::readTar(tartest::gunzip(c.input)).at(2).data;
        if (c.command == "umask 077; cat > '" + kRoot + "/docker-compose.yaml'")
            rewritten = c.input;
    }
    ASSERT_EQ(runs.size(), 2u);
    const std::string cpus = " '--cpus' '2'";
    ASSERT_NE(runs[0].find(cpus), std::string::npos);
    EXPECT_EQ(runs[1], std::string(runs[0]).erase(runs[0].find(cpus), cpus.size()));
    const std::string cpuLine = "    cpus: \"2.0\"\n";
    ASSERT_NE(archived.find(cpuLine), std::string::npos);
    EXPECT_EQ(rewritten, std::string(archived).erase(archived.find(cpuLine), cpuLine.size()));
    EXPECT_EQ(reports.phases().back(), "Bereit");
    EXPECT_FALSE(ran(nas, "container-start.log"));
}

TEST_F(PrebuiltRun, ImageFailureNeverFallsBackToABuild) {
    FakeRemote nas;
    prebuiltNas(nas, false);
    nas.first("uname -m", ok("i686\n"));
    Reports reports;
    const qv::Status st = qv::installUsingImage(
        {}, connected(nas), plan(choice(), "ugreen", bundle_), payload(), reports.fn(), quick());
    EXPECT_EQ(failure(st),
              "Für diesen NAS-Prozessor enthält dieses Paket noch kein geprüftes Helper-Image. "
              "Bitte ein passendes Installer-Paket verwenden.");
    EXPECT_EQ(nas.commands(), std::vector<std::string>{"uname -m"});
}

// In the prebuilt path the image file and the imported image are what stays besides the
// install root when a folder fails its check right before the container start.
TEST_F(PrebuiltRun, FolderRecheckFailureSaysWhatStays) {
    FakeRemote nas;
    int checks = 0;
    nas.on(qv::pathCli::readableFolderRealPaths("/volume1/Serien", "/volume1/Serien"),
           [&](const qv::Context&, const std::string&) {
               return ++checks == 1 ? ok("/volume1/Serien\n/volume1/Serien\n") : failed("", 1);
           });
    prebuiltNas(nas, false);
    Reports reports;
    const qv::Status st = qv::installUsingImage(
        {}, connected(nas), plan(choice(), "ugreen", bundle_), payload(), reports.fn(), quick());
    EXPECT_EQ(failure(st),
              "Der gewählte Medienordner ist nicht lesbar. Der Installationsordner, "
              "helper-image.tar.gz und das importierte Image bleiben auf dem NAS erhalten.");
    EXPECT_EQ(checks, 2);
    EXPECT_TRUE(ran(nas, "'load'"));
    EXPECT_FALSE(ran(nas, "'run' '-d'"));
    EXPECT_FALSE(removedAnything(nas));
}
