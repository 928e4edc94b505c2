// Writers on one file at once: threads with their own connections, threads
// sharing one connection, and separate processes. Every write transaction
// begins IMMEDIATE, so writers queue and none sees a lock conflict.
#include "db_test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

using namespace ADODB;

namespace {

constexpr int kWrites = 2000;       // per writer, processes and threads alike
constexpr int kCounterEvery = 4;    // one read-modify-write of the shared counter per 4 inserts

void setUp(const std::string& path) {
  _ConnectionPtr conn = dbtest::createDatabase(path);
  dbtest::exec(conn, "CREATE TABLE Log (Id COUNTER, Writer TEXT(20), Seq LONG, Body MEMO)");
  dbtest::exec(conn, "CREATE TABLE Counter (Name TEXT(20) CONSTRAINT PK_Counter PRIMARY KEY, Total LONG)");
  dbtest::exec(conn, "insert into Counter values ('all', 0)");
}

// One writer's work on its connection: inserts through a command and through
// a recordset, counter increments in transactions (read, then write), and
// reads left half done between writes.
void writeLoad(const _ConnectionPtr& conn, const std::string& writer, size_t writers) {
  _RecordsetPtr reading;
  for (int i = 0; i < kWrites; ++i) {
    if (i % 2 == 0) {
      _CommandPtr cmd;
      cmd.CreateInstance();
      cmd->ActiveConnection = conn;
      cmd->CommandText = "insert into Log (Writer, Seq, Body) values (?, ?, ?)";
      cmd->Parameters->Append(cmd->CreateParameter("w", adVarChar, adParamInput, 20, _variant_t(writer)));
      cmd->Parameters->Append(cmd->CreateParameter("s", adInteger, adParamInput, 0, _variant_t(int32_t(i))));
      cmd->Parameters->Append(cmd->CreateParameter("b", adVarChar, adParamInput, 0, _variant_t(std::string(200, 'b'))));
      cmd->Execute(nullptr, nullptr, adCmdText | adExecuteNoRecords);
    } else {
      _RecordsetPtr rs = dbtest::openKeyset(conn, "Log", adCmdTable);
      rs->AddNew();
      rs->Fields->GetItem("Writer")->Value = _variant_t(writer);
      rs->Fields->GetItem("Seq")->Value = _variant_t(int32_t(i));
      rs->Update();
    }
    if (i % kCounterEvery == 0) {
      conn->BeginTrans();
      _RecordsetPtr rs = dbtest::openKeyset(conn, "select Total from Counter where Name = 'all'");
      const long total = long(_variant_t(rs->Fields->GetItem("Total")->Value));
      rs->Fields->GetItem("Total")->Value = _variant_t(int32_t(total + 1));
      rs->Update();
      conn->CommitTrans();
    }
    if (i == 0) {
      // Every writer has its first row in before any goes on (and before
      // the read below holds this connection's view), so the rows
      // interleave however the scheduler runs them.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (long(dbtest::scalar(conn, "select count(*) from (select distinct Writer from Log)")) <
                 long(writers) &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (i % 100 == 0) {
      // A read left open with rows unread while the writes go on.
      reading = dbtest::openKeyset(conn, "select Seq from Log where Writer = '" + writer + "' order by Seq");
      reading->MoveNext();
    }
  }
}

void expectComplete(const std::string& path, const std::vector<std::string>& writers) {
  _ConnectionPtr conn = dbtest::openDatabase(path);
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Log")), long(writers.size()) * kWrites);
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from (select distinct Id from Log)")),
            long(writers.size()) * kWrites);
  for (const std::string& w : writers) {
    SCOPED_TRACE(w);
    EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Log where Writer = '" + w + "'")), kWrites);
    EXPECT_EQ(long(dbtest::scalar(conn, "select sum(Seq) from Log where Writer = '" + w + "'")),
              long(kWrites) * (kWrites - 1) / 2);
  }
  EXPECT_EQ(long(dbtest::scalar(conn, "select Total from Counter")),
            long(writers.size()) * (kWrites / kCounterEvery));
  // The writers really ran at the same time: their rows interleave.
  for (const std::string& w : writers)
    for (const std::string& other : writers)
      if (w != other) {
        EXPECT_LT(long(dbtest::scalar(conn, "select min(Id) from Log where Writer = '" + w + "'")),
                  long(dbtest::scalar(conn, "select max(Id) from Log where Writer = '" + other + "'")));
      }
}

TEST(Concurrency, TwoProcessesWriteTheSameFile) {
  dbtest::TempDir dir;
  const std::string path = dir.file("shared.qzstore");
  setUp(path);
  std::vector<pid_t> children;
  const std::vector<std::string> writers{"process-a", "process-b"};
  for (const std::string& w : writers) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int code = 0;
      try {
        writeLoad(dbtest::openDatabase(path), w, writers.size());
      } catch (const _com_error& e) {
        std::fprintf(stderr, "%s: 0x%08X %s\n", w.c_str(), unsigned(e.Error()), e.description().c_str());
        code = 1;
      } catch (...) {
        code = 2;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer saw an error (printed above)";
  }
  expectComplete(path, writers);
}

TEST(Concurrency, TwoThreadsWithTheirOwnConnections) {
  dbtest::TempDir dir;
  const std::string path = dir.file("shared.qzstore");
  setUp(path);
  const std::vector<std::string> writers{"thread-a", "thread-b"};
  std::vector<std::string> failures(writers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < writers.size(); ++i)
    threads.emplace_back([&, i] {
      try {
        writeLoad(dbtest::openDatabase(path), writers[i], writers.size());
      } catch (const _com_error& e) {
        failures[i] = e.description();
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  expectComplete(path, writers);
}

TEST(Concurrency, ThreadsShareOneConnection) {
  dbtest::TempDir dir;
  const std::string path = dir.file("shared.qzstore");
  setUp(path);
  // The stores' pattern: one connection, many threads, each writing and
  // reading on its own (no explicit transactions).
  _ConnectionPtr conn = dbtest::openDatabase(path);
  constexpr int kThreads = 4, kRows = 300;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      try {
        const std::string writer = "shared-" + std::to_string(t);
        for (int i = 0; i < kRows; ++i) {
          _RecordsetPtr rs = dbtest::openKeyset(conn, "Log", adCmdTable);
          rs->AddNew();
          rs->Fields->GetItem("Writer")->Value = _variant_t(writer);
          rs->Fields->GetItem("Seq")->Value = _variant_t(int32_t(i));
          rs->Update();
          _RecordsetPtr mine = dbtest::openKeyset(conn, "select Seq from Log where Writer = '" + writer + "'");
          if (mine->RecordCount != i + 1) throw _com_error(E_FAIL, "a row went missing");
          conn->Execute("update Log set Body = 'seen' where Writer = '" + writer + "' and Seq = " + std::to_string(i),
                        nullptr, adCmdText);
        }
      } catch (const _com_error& e) {
        failures[size_t(t)] = e.description();
      }
    });
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(long(dbtest::scalar(conn, "select count(*) from Log where Body = 'seen'")), long(kThreads) * kRows);
}

}  // namespace
