#ifndef VESKARA_HTTPSERVER_BLOCK_SHELF_H_
#define VESKARA_HTTPSERVER_BLOCK_SHELF_H_

#include "base/block_shelf.h"

namespace httpserver {

// The machinery's frames and buffers come off the thread's shelf, which
// lives in base (base/block_shelf.h) so that what the handlers build for a
// request can come off the same shelf.
using base::GiveBlock;
using base::ReleaseShelvedBlocks;
using base::TakeBlock;

}  // namespace httpserver

#endif  // VESKARA_HTTPSERVER_BLOCK_SHELF_H_
