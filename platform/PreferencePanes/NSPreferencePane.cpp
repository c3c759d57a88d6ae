/*
 * Stores the bundle the controller is made with and supplies an empty mainViewDidLoad() to
 * override.
 */
#include "NSPreferencePane.h"

#include "AppKit/NSView.h"
#include "Foundation/NSBundle.h"

NSPreferencePane::NSPreferencePane(std::shared_ptr<NSBundle> bundle) : bundle_(std::move(bundle)) {}

NSPreferencePane::~NSPreferencePane() = default;

void NSPreferencePane::mainViewDidLoad() {}
