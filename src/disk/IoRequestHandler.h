// The receiving end of a request's dispatch: one slot per request kind. Every kind that carries a
// block range falls back to handleBlock; control kinds are simply not handled by default.
#pragma once

namespace Varno {
namespace Disk {

class IoRequestBlock;
class IoRequestAbsoluteLbaBlock;
class IoRequestBlockCallback;
class IoRequestChsToLba;
class IoRequestCopyFrom;
class IoRequestGetChsGeometry;
class IoRequestGetExtents;
class IoRequestGetPreferredBlockCount;
class IoRequestLbaToChs;
class IoRequestLock;
class IoRequestRead;
class IoRequestVerify;
class IoRequestUnlock;
class IoRequestSync;
class IoRequestWrite;

// Each slot returns true when it handled the request.
class IoRequestHandler {
public:
    virtual ~IoRequestHandler();
    virtual bool handleBlock(IoRequestBlock& request);
    virtual bool handleAbsoluteLbaBlock(IoRequestAbsoluteLbaBlock& request);
    virtual bool handleBlockCallback(IoRequestBlockCallback& request);
    virtual bool handleChsToLba(IoRequestChsToLba& request);
    virtual bool handleCopyFrom(IoRequestCopyFrom& request);
    virtual bool handleGetChsGeometry(IoRequestGetChsGeometry& request);
    virtual bool handleGetExtents(IoRequestGetExtents& request);
    virtual bool handleGetPreferredBlockCount(IoRequestGetPreferredBlockCount& request);
    virtual bool handleLbaToChs(IoRequestLbaToChs& request);
    virtual bool handleLock(IoRequestLock& request);
    virtual bool handleRead(IoRequestRead& request);
    virtual bool handleVerify(IoRequestVerify& request);
    virtual bool handleUnlock(IoRequestUnlock& request);
    virtual bool handleWrite(IoRequestWrite& request);
    virtual bool handleSync(IoRequestSync& request);
};

}  // namespace Disk
}  // namespace Varno
