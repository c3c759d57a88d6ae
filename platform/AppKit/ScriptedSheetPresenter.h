#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "AppKit/AlertSheet.h"
#include "AppKit/SheetPresenter.h"

// Answers sheets from a script instead of a user: for tests, scripts and a host run by automation.
//
// Answers and sheets pair up in order, whichever comes first: the n-th answer ends the n-th
// sheet presented (an answer for a sheet that something else has already ended passes to the
// next one). The answer is given on a later main-loop turn, as a user's would be, so the sheet
// is open for at least one turn. A sheet with no answer stays open; openSheets() shows it.
//
// Main thread only.
class ScriptedSheetPresenter final : public SheetPresenter {
 public:
  explicit ScriptedSheetPresenter(std::vector<NSModalResponse> answers = {});

  void presentSheet(NSWindow& window, std::shared_ptr<AlertSheet> sheet) override;

  // Answers the oldest sheet still waiting for an answer, or keeps the answer for the next sheet.
  void addAnswer(NSModalResponse returnCode);

  // Sheets presented and not yet ended, oldest first.
  std::vector<std::shared_ptr<AlertSheet>> openSheets() const;
  std::size_t presentedCount() const { return presentedCount_; }

 private:
  static void answer(std::shared_ptr<AlertSheet> sheet, NSModalResponse returnCode);
  void dropEnded();

  std::deque<NSModalResponse> answers_;
  // Presented and not yet ended, oldest first; whether answered or not.
  std::vector<std::shared_ptr<AlertSheet>> open_;
  // Presented with no answer given yet, oldest first.
  std::deque<std::shared_ptr<AlertSheet>> waiting_;
  std::size_t presentedCount_ = 0;
};
