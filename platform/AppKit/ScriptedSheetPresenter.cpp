/*
 * Pairs answers with sheets through two queues, of which at most one holds entries between calls:
 * with one scripted answer, the first sheet takes it and the second waits for addAnswer().
 */
#include "AppKit/ScriptedSheetPresenter.h"

#include <algorithm>
#include <cassert>
#include <iterator>

#include "Foundation/RunLoop.h"

ScriptedSheetPresenter::ScriptedSheetPresenter(std::vector<NSModalResponse> answers)
    : answers_(answers.begin(), answers.end()) {}

void ScriptedSheetPresenter::presentSheet(NSWindow&, std::shared_ptr<AlertSheet> sheet) {
  assert(kt::RunLoop::isMainThread());
  dropEnded();
  ++presentedCount_;
  open_.push_back(sheet);
  if (answers_.empty()) {
    waiting_.push_back(std::move(sheet));
    return;
  }
  answer(std::move(sheet), answers_.front());
  answers_.pop_front();
}

void ScriptedSheetPresenter::addAnswer(NSModalResponse returnCode) {
  assert(kt::RunLoop::isMainThread());
  // A sheet ended elsewhere must leave waiting_ first, or it would use up this answer.
  dropEnded();
  if (waiting_.empty()) {
    answers_.push_back(returnCode);
    return;
  }
  answer(std::move(waiting_.front()), returnCode);
  waiting_.pop_front();
}

std::vector<std::shared_ptr<AlertSheet>> ScriptedSheetPresenter::openSheets() const {
  std::vector<std::shared_ptr<AlertSheet>> sheets;
  // Sheets that ended since the last dropEnded() are still in open_, so they are filtered out
  // here.
  std::copy_if(open_.begin(), open_.end(), std::back_inserter(sheets),
               [](const auto& s) { return s->isOpen(); });
  return sheets;
}

void ScriptedSheetPresenter::answer(std::shared_ptr<AlertSheet> sheet, NSModalResponse returnCode) {
  // The posted closure shares ownership, keeping the sheet alive until its turn runs.
  kt::RunLoop::main().post([sheet = std::move(sheet), returnCode] { sheet->end(returnCode); });
}

void ScriptedSheetPresenter::dropEnded() {
  auto ended = [](const std::shared_ptr<AlertSheet>& s) { return !s->isOpen(); };
  std::erase_if(open_, ended);
  std::erase_if(waiting_, ended);
}
