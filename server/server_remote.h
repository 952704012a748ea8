// The administration class's interfaces across processes: IServerManager (a dual interface,
// so IDispatch's methods first) and what its methods hand out: the core's IServerAdmin, which a
// remote client calls as one in process does, and the parts (IDAPart, IAEPart), which a remote
// client may hold and compare but not drive: their start and stop belong to the core's own
// connection counting, so their proxies refuse them with E_ACCESSDENIED without a call, and no
// call of theirs is served.
#pragma once

// Registers IServerManager, IServerAdmin, IDAPart and IAEPart with the connection layer, and
// COM's own interfaces (IDispatch among them). Once is enough; again does no harm.
void register_server_interfaces();
