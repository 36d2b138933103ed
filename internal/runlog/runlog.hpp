#pragma once
// The run log recorder over the server's stored records: the hook that
// worker mode installs on the event hub.
//
//   auto recorder = runlog::NewRecorder(db, log);
//   hub->OnPublish([recorder](const events::Event& e) { recorder->Record(e); });
#include "internal/domain/frame_records.hpp"
#include "internal/domain/run_records.hpp"
#include "internal/domain/task_records.hpp"
#include "internal/runlog/recorder.hpp"

namespace murvo::runlog {

struct DomainRecords {
  using Run = domain::Run;
  using Task = domain::Task;
  using StepRun = domain::StepRun;
  using Ask = domain::Ask;
  using StepTodo = domain::StepTodo;
  using StepSummary = domain::StepSummary;
  using TaskSummary = domain::TaskSummary;
  using Artifact = domain::Artifact;
  using Computer = domain::Computer;
  using RunEvent = domain::RunEvent;
};

using DomainRecorder = Recorder<DomainRecords>;

inline std::shared_ptr<DomainRecorder> NewRecorder(std::shared_ptr<orm::DB> db, logger::LoggerPtr log) {
  return NewRecorder<DomainRecords>(std::move(db), std::move(log));
}

}  // namespace murvo::runlog
