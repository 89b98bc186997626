// quirelle-convert --batch as a Slurm job array: a single-node Slurm (controller, node daemon and
// munge) started by the test in its own folder, with its own configuration, key, ports and
// sockets; nothing of the machine's own Slurm or munge is read or touched. Where the daemons
// cannot start here, the test is skipped with the reason.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "tests/cli/batchfixture.h"
#include "tests/support/render.h"
#include "tests/support/testsupport.h"

namespace quirelle {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;
using test::ShellQuote;

// A TCP port nobody listens on now.
int FreePort() {
    // Binding to port 0 on the loopback address makes the kernel choose an unused port, and
    // getsockname reads back which one it gave. The socket is closed at once so that a daemon can
    // bind that port itself later.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    int port = 0;
    // The port stays 0 when bind or getsockname fails, and Start turns a 0 into a reason to skip.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

// Reads the whole file and keeps only its last 1500 characters, so a daemon's log can be added to
// a skip or failure message without flooding it. A file that cannot be opened gives empty text.
std::string Tail(const fs::path& path) {
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.size() > 1500 ? text.substr(text.size() - 1500) : text;
}

// Every test gets a fresh scratch folder that holds munge's key and socket and Slurm's
// configuration, state, spool and logs. SetUp starts the daemons there, and TearDown stops
// whichever of them had started, as the two flags record.
class SlurmBatch : public ::testing::Test {
protected:
    void SetUp() override {
        // Every program is checked before anything is started, so a missing one skips the test
        // without leaving daemons behind.
        for (const char* program : {"munged", "slurmctld", "slurmd", "sbatch", "sinfo", "scontrol"})
            if (!test::HaveProgram(program))
                GTEST_SKIP() << program << " is not installed (Debian packages slurm-wlm and munge)";
        if (::geteuid() != 0) GTEST_SKIP() << "Slurm's node daemon must run as root to start jobs";
        // A non-empty reason skips the test. TearDown still runs Stop, which ends whatever part of
        // the cluster had already started.
        if (const std::string reason = Start(); !reason.empty())
            GTEST_SKIP() << "a single-node Slurm could not start here: " << reason;
    }
    void TearDown() override { Stop(); }

    // Runs a command with this Slurm's configuration; its status, output in *output.
    int Slurm(const std::string& command, std::string* output = nullptr) {
        // Slurm's commands read the configuration named by SLURM_CONF. The prefix therefore points
        // slurmctld, slurmd, sbatch, sinfo and scontrol at this folder's slurm.conf. The text goes
        // through a shell, so it may carry redirections and other variables.
        return test::RunCommand("SLURM_CONF=" + ShellQuote((root_ / "slurm.conf").string()) + " " + command, output);
    }

    fs::path Root() const { return root_; }

private:
    // Starts munged, slurmctld and slurmd; empty text, or why they could not start.
    std::string Start() {
        root_ = dir_.Path();
        for (const char* sub : {"munge", "state", "spool", "log"}) fs::create_directory(root_ / sub);
        fs::permissions(root_ / "munge", fs::perms::owner_all, fs::perm_options::replace);
        {
            // A fresh random key of 1024 bytes is written inside its own block. The stream is
            // closed, and so flushed, before the key's permissions change and before munged reads
            // it.
            std::random_device random;
            std::ofstream key(root_ / "munge" / "munge.key", std::ios::binary);
            for (int i = 0; i < 1024; ++i) key.put(static_cast<char>(random() & 255));
        }
        fs::permissions(root_ / "munge" / "munge.key", fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::replace);
        // One path for munged's options and for AuthInfo in slurm.conf, so the daemons and munged
        // meet at the same socket.
        const std::string munge = root_ / "munge";
        std::string output;
        // munged gets an explicit key, socket, pid, log and seed file, all inside the folder. When
        // it fails, its output and the tail of its log make up the reason.
        if (test::RunCommand("munged --force --key-file=" + ShellQuote(munge + "/munge.key") + " --socket=" +
                                 ShellQuote(munge + "/socket") + " --pid-file=" + ShellQuote(munge + "/munged.pid") +
                                 " --log-file=" + ShellQuote(munge + "/munged.log") +
                                 " --seed-file=" + ShellQuote(munge + "/munged.seed"),
                             &output) != 0)
            return "munged: " + output + Tail(munge + "/munged.log");
        // This is set as soon as munged runs, so Stop ends it even when a later step of Start
        // fails.
        mungeStarted_ = true;

        // The buffer starts zeroed and gethostname may fill one byte less than its size, so the
        // name is always terminated. The short name (the text before the first dot) is the name
        // slurmd looks for among the NodeName entries.
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        std::string node = host;
        node = node.substr(0, node.find('.'));
        const int controllerPort = FreePort(), nodePort = FreePort();
        // hardware_concurrency may report 0, so at least one CPU is declared. With CR_CPU
        // selection, each CPU can hold one task of the array.
        const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
        const std::string r = root_.string();
        // Every state, spool, pid and log path lies inside the folder, and both hosts use
        // 127.0.0.1. Root runs both daemons, and accounting, job completion, task and switch
        // plugins are off. config_overrides makes slurmd take the configured CPUs and memory as
        // given. ReturnToService=2 lets the node come up on registering. The single default
        // partition limits each job to 10 minutes.
        std::ofstream(root_ / "slurm.conf")
            << "ClusterName=quirelletest\n"
            << "SlurmctldHost=" << node << "(127.0.0.1)\n"
            << "SlurmUser=root\nSlurmdUser=root\n"
            << "SlurmctldPort=" << controllerPort << "\nSlurmdPort=" << nodePort << "\n"
            << "AuthType=auth/munge\nCredType=cred/munge\nAuthInfo=socket=" << munge << "/socket\n"
            << "StateSaveLocation=" << r << "/state\nSlurmdSpoolDir=" << r << "/spool\n"
            << "SlurmctldPidFile=" << r << "/slurmctld.pid\nSlurmdPidFile=" << r << "/slurmd.pid\n"
            << "SlurmctldLogFile=" << r << "/log/slurmctld.log\nSlurmdLogFile=" << r << "/log/slurmd.log\n"
            << "PlugStackConfig=" << r << "/plugstack.conf\n"
            << "ProctrackType=proctrack/linuxproc\nTaskPlugin=task/none\nJobAcctGatherType=jobacct_gather/none\n"
            << "AccountingStorageType=accounting_storage/none\nJobCompType=jobcomp/none\nMpiDefault=none\n"
            << "SwitchType=switch/none\nSchedulerType=sched/builtin\nSelectType=select/cons_tres\n"
            << "SelectTypeParameters=CR_CPU\nSlurmdParameters=config_overrides\nReturnToService=2\n"
            << "NodeName=" << node << " NodeAddr=127.0.0.1 CPUs=" << cpus << " RealMemory=500 State=UNKNOWN\n"
            << "PartitionName=quirelle Nodes=" << node << " Default=YES MaxTime=10 State=UP\n";
        // An empty plugin stack, so no SPANK plugin from another plugstack.conf is loaded.
        std::ofstream(root_ / "plugstack.conf");
        // This is checked only after the files are written. munged is already running by now, and
        // Stop ends it.
        if (controllerPort == 0 || nodePort == 0) return "no free port on the loopback interface";

        // -c starts the controller without any saved state, and -i ignores errors in reading state
        // files.
        if (Slurm("slurmctld -c -i", &output) != 0) return "slurmctld: " + output + Tail(root_ / "log/slurmctld.log");
        // This is set before slurmd starts, so the controller is still shut down when slurmd
        // fails.
        daemonsStarted_ = true;
        if (Slurm("slurmd", &output) != 0) return "slurmd: " + output + Tail(root_ / "log/slurmd.log");
        // The node reports to the controller within seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::string state;
        while (std::chrono::steady_clock::now() < deadline) {
            if (Slurm("sinfo -h -o %T", &state) == 0 && state.rfind("idle", 0) == 0) return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return "the node did not become idle (sinfo: " + state + ")\n" + Tail(root_ / "log/slurmctld.log") +
               Tail(root_ / "log/slurmd.log");
    }

    // Ends the daemons this test started, by their process ids.
    void Stop() {
        // scontrol shutdown asks both daemons to end. StopProcess then waits on each pid file, the
        // node daemon first, and kills whatever lingers.
        if (daemonsStarted_) {
            Slurm("scontrol shutdown >/dev/null 2>&1");
            for (const char* pidFile : {"slurmd.pid", "slurmctld.pid"}) StopProcess(root_ / pidFile);
        }
        // munged is stopped last, because the Slurm daemons authenticate through its socket until
        // they have ended.
        if (mungeStarted_) {
            test::RunCommand("munged --stop --socket=" + ShellQuote((root_ / "munge" / "socket").string()) +
                             " >/dev/null 2>&1");
            StopProcess(root_ / "munge" / "munged.pid");
        }
    }
    // Waits up to 10 s for the process of a pid file to end, then ends it.
    static void StopProcess(const fs::path& pidFile) {
        // Signal 0 only probes whether the process exists, and 100 probes 100 ms apart make the 10
        // s wait. An unreadable file, or a pid of 0 or 1, is passed over: kill on pid 0 would
        // reach the whole process group, and pid 1 is init.
        std::ifstream file(pidFile);
        pid_t pid = 0;
        if (!(file >> pid) || pid <= 1) return;
        for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
    }

    ScratchDir dir_;
    fs::path root_;
    bool mungeStarted_ = false, daemonsStarted_ = false;
};

// The manifest as a four-task job array, each task its shard, gives the documents one run gives.
TEST_F(SlurmBatch, AJobArrayMakesTheDocumentsOneRunMakes) {
    // Two manifests list the same 200 documents and differ only in their output folders, one and
    // array, so the two runs' files can be compared by name.
    constexpr int kDocuments = 200;
    const fs::path work = Root() / "work";
    fs::create_directory(work);
    test::WriteBatchPages(work, 60);
    test::WriteManifest(work, "one.jsonl", "one", kDocuments, 60);
    test::WriteManifest(work, "array.jsonl", "array", kDocuments, 60);
    std::string output;
    // The reference: the whole manifest in one process with two jobs.
    ASSERT_EQ(test::RunIn(work, test::kConvert + " --batch one.jsonl -j 2", &output), 0) << output;

    // Each task leaves its exit status in a file; the test waits for the four files (sbatch --wait
    // would poll the controller only every few seconds).
    const std::string task = test::kConvert +
                             " --batch array.jsonl --shard $((SLURM_ARRAY_TASK_ID+1))/$SLURM_ARRAY_TASK_COUNT -j 1"
                             " --report report-$SLURM_ARRAY_TASK_ID.jsonl; echo $? > status-$SLURM_ARRAY_TASK_ID";
    // SLURM_ARRAY_TASK_ID runs from 0 to 3, while --shard counts from 1, hence the +1. The single
    // quotes of --wrap keep the $ expansions for each task's own shell. --chdir makes the
    // manifest's relative paths resolve in work, and %a names each task's output by its index.
    ASSERT_EQ(Slurm("SOURCE_DATE_EPOCH=1700000000 sbatch --array=0-3 --time=5 --chdir=" + ShellQuote(work.string()) +
                        " --output=" + ShellQuote((work / "task-%a.txt").string()) + " --wrap=" + ShellQuote(task),
                    &output),
              0)
        << output;
    // Joins the four status files in task order. The result is empty while any file is missing or
    // still has no line, so full success reads exactly "0000".
    auto statuses = [&] {
        std::string all;
        for (int i = 0; i < 4; ++i) {
            std::ifstream file(work / ("status-" + std::to_string(i)));
            std::string status;
            if (!std::getline(file, status)) return std::string();
            all += status;
        }
        return all;
    };
    // Polls every 100 ms for up to 120 s; the assertion below then reports a timeout and a failed
    // task alike.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (statuses().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::string tasks;
    for (int i = 0; i < 4; ++i) tasks += Tail(work / ("task-" + std::to_string(i) + ".txt"));
    ASSERT_EQ(statuses(), "0000") << output << tasks << Tail(Root() / "log/slurmd.log");

    // The array's documents must match the single run's by name and byte for byte.
    const std::vector<std::string> names = test::DocumentNames(work / "one");
    ASSERT_EQ(names.size(), size_t(kDocuments));
    ASSERT_EQ(names, test::DocumentNames(work / "array")) << tasks;
    for (const std::string& name : names)
        EXPECT_EQ(test::ReadFileBytes(work / "one" / name), test::ReadFileBytes(work / "array" / name)) << name;
    // Every task made its quarter.
    for (int i = 0; i < 4; ++i) {
        // Each report line stands for one document, so every shard of the 200 is expected to write
        // 50 lines.
        std::ifstream report(work / ("report-" + std::to_string(i) + ".jsonl"));
        int lines = 0;
        for (std::string line; std::getline(report, line);) ++lines;
        EXPECT_EQ(lines, kDocuments / 4) << "task " << i;
    }
}

}  // namespace
}  // namespace quirelle
