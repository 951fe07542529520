#pragma once
// Input injection for the helped side: InjectInput applies one event of the helper, through the
// desktop broker when it takes input, else on this process's display.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/frames/InputEvents.h"
#include "client/media/input/InputInjector.h"
#include "client/media/input/KeyMap.h"

namespace kelvo {

// The X11 display through XTest on a connection of its own. An empty name means $DISPLAY. Never
// raises: a display that cannot be reached drops the input and is reconnected later.
std::shared_ptr<IInputDevice> CreateX11InputDevice(const std::string& ADisplay = {});

// The process's injector (created for $DISPLAY on first use) and a way to replace it (the
// desktop broker's process, tests). Safe from any thread; calls are serialised.
void SetInputInjector(std::shared_ptr<TInputInjector> AInjector);

// Applies one event; failures are silent.
void InjectInput(const TInputEvent& AEvent);
// Releases every key and button that was injected down and not released (session end, leaving
// control mode).
void ReleaseInjectedInput();
// True when the top-level window under the event's point is one of AWindows: the "own window"
// test of the held-press rule, with the program's own top-level windows passed in.
bool IsInputPointOnWindows(const TInputEvent& AEvent, const std::vector<std::uint32_t>& AWindows);

}  // namespace kelvo
