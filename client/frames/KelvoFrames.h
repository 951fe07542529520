#pragma once
// Session transport: frame windows, the message channel and input events.
#include "client/frames/FramePackets.h"
#include "client/frames/FrameReceiver.h"
#include "client/frames/FrameWindowReceiver.h"
#include "client/frames/FrameWindowSender.h"
#include "client/frames/InputEvents.h"
#include "client/frames/MsgChannel.h"
