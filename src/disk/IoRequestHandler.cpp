/*
 * Supplies the default answer for each request kind, so that a handler overrides just the slots it
 * needs. Kinds derived from IoRequestBlock are routed to the virtual handleBlock, and one override
 * of it therefore catches all of them that have no slot of their own. The remaining kinds answer
 * false at once.
 */
#include "disk/IoRequestHandler.h"

#include "disk/IoRequest.h"

namespace Varno {
namespace Disk {

IoRequestHandler::~IoRequestHandler() {}

// Ends the fallback: if this is not overridden either, a block request counts as not handled.
bool IoRequestHandler::handleBlock(IoRequestBlock&) { return false; }
bool IoRequestHandler::handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request) {
    return handleBlock(request);
}
bool IoRequestHandler::handleBlockCallback(IoRequestBlockCallback& request) {
    return handleBlock(request);
}
// This request carries cylinder, head and sector instead of a block range, so it cannot fall back
// to handleBlock.
bool IoRequestHandler::handleChsToLba(IoRequestChsToLba&) { return false; }
bool IoRequestHandler::handleCopyFrom(IoRequestCopyFrom& request) { return handleBlock(request); }
bool IoRequestHandler::handleGetChsGeometry(IoRequestGetChsGeometry&) { return false; }
bool IoRequestHandler::handleGetExtents(IoRequestGetExtents& request) { return handleBlock(request); }
bool IoRequestHandler::handleGetPreferredBlockCount(IoRequestGetPreferredBlockCount&) {
    return false;
}
bool IoRequestHandler::handleLbaToChs(IoRequestLbaToChs& request) { return handleBlock(request); }
bool IoRequestHandler::handleLock(IoRequestLock&) { return false; }
bool IoRequestHandler::handleRead(IoRequestRead& request) { return handleBlock(request); }
bool IoRequestHandler::handleVerify(IoRequestVerify& request) { return handleBlock(request); }
bool IoRequestHandler::handleUnlock(IoRequestUnlock&) { return false; }
bool IoRequestHandler::handleWrite(IoRequestWrite& request) { return handleBlock(request); }
bool IoRequestHandler::handleSync(IoRequestSync&) { return false; }

}  // namespace Disk
}  // namespace Varno
