-- Wireshark dissector for the traces that IPC_TRACE writes (platform/unix/Trace.h): link type
-- USER0, each packet the trace's 24-byte header and then one frame as on the wire
-- (platform/ipc/Frame.h) with its parcel (platform/ipc/Parcel.h). A link's frame, between a
-- workstation process and dravik-bridge (platform/unix/LinkFrame.h), has a header of version 2
-- that says so (dravik.link) and is shown with the link's own kinds (dravik.link.kind).
--
--   tshark -X lua_script:dravik.lua -r trace.pcapng
-- or installed in Wireshark's plugin folder, where it loads by itself.
--
-- Filters: dravik.kind, dravik.call_id, dravik.code, dravik.transaction, dravik.status,
-- dravik.token, dravik.int32, dravik.string16, dravik.pid, dravik.peer.pid, ... (every field is
-- in the README's Tracing section). A reply names its request (dravik.response_to) and the time
-- since it (dravik.time); a request names its reply (dravik.response_in). Anything out of form
-- is expert info of the malformed group, never an error of the dissector.

local dravik = Proto("dravik", "dravik IPC frame")

local directions = { [1] = "received", [2] = "sent" }
local kinds = { [1] = "request", [2] = "reply", [3] = "hello", [4] = "goodbye" }
local FORMAT_LINK = 1
local formats = { [0] = "between processes", [FORMAT_LINK] = "link" }
local linkKinds = { [1] = "hello", [2] = "call", [3] = "reply", [4] = "release" }
-- The transactions known by name (platform/ipc/IBinder.h, platform/ipc/ServiceManager.h): the
-- interface query, which every object answers, and those of the registry, the object of id 0
-- in registryd (the only object ever published at 0).
local INTERFACE_QUERY = 0x5F4E5446
local REGISTRY_OBJECT = UInt64(0)
local registryCodes = { [1] = "lookup", [2] = "list", [3] = "register", [4] = "unregister" }
-- The transaction's name, and for the registry's own how the Info column says it: in place of
-- "object 0 code N".
local function transactionName(object, code)
    if code == INTERFACE_QUERY then return "interface query", nil end
    if object == REGISTRY_OBJECT and registryCodes[code] then
        return registryCodes[code], "registry " .. registryCodes[code]
    end
    return nil, nil
end
local statuses = {
    [0] = "OK", [-1] = "PERMISSION_DENIED", [-2] = "NAME_NOT_FOUND", [-12] = "NO_MEMORY",
    [-17] = "ALREADY_EXISTS", [-22] = "BAD_VALUE", [-32] = "DEAD_OBJECT", [-56] = "UNKNOWN_TRANSACTION",
    [-61] = "NOT_ENOUGH_DATA", [-42] = "BAD_TYPE", [-74] = "BAD_PARCEL", [-90] = "TOO_LARGE",
    [-87] = "TOO_MANY_PEERS", [-110] = "TIMED_OUT", [-121] = "UNKNOWN_ERROR", [-122] = "QUOTA_EXCEEDED",
}
local valueTypes = { [1] = "int32", [2] = "string16", [3] = "interface token", [4] = "null", [5] = "object" }
local MAX_TRANSACTION = 1048576

local f = {
    version = ProtoField.uint8("dravik.version", "Trace version"),
    direction = ProtoField.uint8("dravik.direction", "Direction", base.DEC, directions),
    header_length = ProtoField.uint16("dravik.header_length", "Trace header length"),
    pid = ProtoField.uint32("dravik.pid", "Process"),
    peer_pid = ProtoField.uint32("dravik.peer.pid", "Peer process"),
    peer_uid = ProtoField.uint32("dravik.peer.uid", "Peer user"),
    channel = ProtoField.uint64("dravik.channel", "Channel"),
    format = ProtoField.uint32("dravik.format", "Frame format", base.DEC, formats),
    link = ProtoField.none("dravik.link", "Link frame"),
    link_kind = ProtoField.uint8("dravik.link.kind", "Link kind", base.DEC, linkKinds),
    link_version = ProtoField.uint32("dravik.link.version", "Link version"),
    link_timeout = ProtoField.int64("dravik.link.timeout", "Deadline (ms)"),
    length = ProtoField.uint32("dravik.length", "Frame length"),
    kind = ProtoField.uint8("dravik.kind", "Kind", base.DEC, kinds),
    call_id = ProtoField.uint64("dravik.call_id", "Call id", base.HEX),
    chain = ProtoField.uint64("dravik.chain", "Chain", base.HEX),
    object = ProtoField.uint64("dravik.object", "Object"),
    code = ProtoField.uint32("dravik.code", "Code", base.DEC_HEX),
    transaction = ProtoField.string("dravik.transaction", "Transaction"),
    flags = ProtoField.uint32("dravik.flags", "Flags", base.HEX),
    status = ProtoField.int32("dravik.status", "Status", base.DEC, statuses),
    address = ProtoField.string("dravik.address", "Endpoint address"),
    parcel_size = ProtoField.uint32("dravik.parcel.size", "Parcel bytes"),
    parcel_values = ProtoField.uint32("dravik.parcel.values", "Parcel values"),
    value_type = ProtoField.uint8("dravik.value.type", "Value type", base.HEX, valueTypes),
    int32 = ProtoField.int32("dravik.int32", "int32"),
    string16 = ProtoField.string("dravik.string16", "string16"),
    token = ProtoField.string("dravik.token", "Interface token"),
    null = ProtoField.none("dravik.null", "Null reference"),
    ref_index = ProtoField.uint32("dravik.ref.index", "Object index"),
    ref_address = ProtoField.string("dravik.ref.address", "Object address"),
    ref_id = ProtoField.uint64("dravik.ref.id", "Object id"),
    ref_own = ProtoField.bool("dravik.ref.own", "The receiver's own object"),
    object_count = ProtoField.uint32("dravik.objects", "Objects"),
    response_in = ProtoField.framenum("dravik.response_in", "Response in", base.NONE, frametype.RESPONSE),
    response_to = ProtoField.framenum("dravik.response_to", "Request in", base.NONE, frametype.REQUEST),
    time = ProtoField.relative_time("dravik.time", "Time since request"),
    copy_of = ProtoField.framenum("dravik.copy_of", "Copy of frame", base.NONE, frametype.NONE),
}
local fieldList = {}
for _, field in pairs(f) do fieldList[#fieldList + 1] = field end
dravik.fields = fieldList

local malformed = ProtoExpert.new("dravik.malformed", "Malformed frame", expert.group.MALFORMED,
    expert.severity.ERROR)
local failed = ProtoExpert.new("dravik.failed", "Reply with an error status", expert.group.RESPONSE_CODE,
    expert.severity.NOTE)
dravik.experts = { malformed, failed }

-- Requests and replies by call, per trace process, channel and who asked: filled on the first
-- pass, read on every pass after (Wireshark's second pass, tshark -2).
local calls = {}
-- Frames as their senders recorded them, by sender, receiver and bytes: in traces of several
-- processes merged into one file, the receiver's record of a frame is a copy of the sender's.
local sentFrames = {}
function dravik.init()
    calls = {}
    sentFrames = {}
end

-- What tells one frame from another: its ends and its bytes, of which the first 128 hold the call
-- id (random, 64 bits) of every request and reply and the address of every hello.
-- A link's frames are keyed apart: their channels and call ids are counted apart from a
-- connection's.
local function frameKey(tvb, headerLength, sender, receiver, link)
    local length = tvb:len() - headerLength
    local head = length > 0 and tvb:range(headerLength, math.min(length, 128)):bytes():tohex() or ""
    return (link and "link " or "") .. tostring(sender) .. ">" .. tostring(receiver) .. ":" .. length .. ":" .. head
end

local function callKey(pid, channel, callId, askerDirection, link)
    return (link and "link " or "") .. tostring(pid) .. ":" .. tostring(channel) .. ":" .. tostring(callId) .. ":" ..
        askerDirection
end

-- A reader over a range that never reads past it: each take returns nil when too little is left.
local function cursor(tvb, start, stop)
    local c = { at = start, tvb = tvb }
    function c.left() return stop - c.at end
    function c.take(n)
        if n < 0 or stop - c.at < n then return nil end
        local r = tvb:range(c.at, n)
        c.at = c.at + n
        return r
    end
    return c
end

local function bad(tree, pinfo, range, text)
    tree:add_proto_expert_info(malformed, text)
    pinfo.cols.info:append(" [malformed: " .. text .. "]")
    return false
end

local function units(range)
    if range:len() == 0 then return "" end
    return range:le_ustring()
end

-- The parcel part: its bytes, value by value, then the object table their references point into.
-- On a link the table holds ids alone, no address: the sender's, or the receiver's own coming back.
local function dissectParcel(c, tree, pinfo, link)
    local sizeRange = c.take(4)
    if not sizeRange then return bad(tree, pinfo, nil, "no parcel size") end
    local size = sizeRange:le_uint()
    if (link and size or c.left() + 4) > MAX_TRANSACTION then
        return bad(tree, pinfo, nil, "parcel part over 1 MiB")
    end
    local parcelTree = tree:add(f.parcel_size, sizeRange, size)
    local data = c.take(size)
    if not data then return bad(parcelTree, pinfo, nil, "parcel of " .. size .. " bytes runs past the frame") end
    local countRange = c.take(4)
    if not countRange then return bad(parcelTree, pinfo, nil, "no object count") end
    local count = countRange:le_uint()
    if count > c.left() / (link and 8 or 9) then
        return bad(parcelTree, pinfo, nil, "object count " .. count .. " cannot fit")
    end
    local objects = {}
    local objectsTree = tree:add(f.object_count, countRange, count)
    for i = 0, count - 1 do
        if link then
            local id = c.take(8)
            if not id then return bad(objectsTree, pinfo, nil, "object " .. i .. " cut short") end
            -- The top bit marks an object of the receiver's own coming back: the id is its own.
            local value = id:le_uint64()
            local own = value:rshift(63):tonumber() == 1
            if own then value = value:band(UInt64(0xffffffff, 0x7fffffff)) end
            objects[i] = { id = value, idRange = id, own = own }
            objectsTree:add_le(f.ref_id, id):prepend_text("[" .. i .. "] ")
        else
            local lenRange = c.take(1)
            local address = lenRange and c.take(lenRange:uint())
            local id = address and c.take(8)
            if not id then return bad(objectsTree, pinfo, nil, "object " .. i .. " cut short") end
            objects[i] = { address = address:string(), id = id:le_uint64(), addressRange = address, idRange = id }
            objectsTree:add(f.ref_address, address):prepend_text("[" .. i .. "] ")
            objectsTree:add_le(f.ref_id, id)
        end
    end

    local shown = {}
    local v = cursor(c.tvb, data:offset(), data:offset() + size)
    local n = 0
    while v.left() > 0 do
        local start = v.at
        local typeRange = v.take(1)
        local t = typeRange:uint()
        -- Hidden, for filters and field lists: the order of the values' types.
        parcelTree:add(f.value_type, typeRange):set_hidden()
        local item
        if t == 1 then
            local r = v.take(4)
            if not r then return bad(parcelTree, pinfo, nil, "int32 cut short") end
            local value = r:le_int()
            item = parcelTree:add_le(f.int32, r)
            item:append_text(string.format(" (0x%08x)", r:le_uint()))
            shown[#shown + 1] = string.format("i32 %d", value)
        elseif t == 2 or t == 3 then
            local countR = v.take(4)
            local text = countR and v.take(countR:le_uint() * 2)
            if not text then return bad(parcelTree, pinfo, nil, valueTypes[t] .. " cut short") end
            local s = units(text)
            item = parcelTree:add(t == 2 and f.string16 or f.token, c.tvb:range(start, v.at - start), s)
            shown[#shown + 1] = (t == 2 and "s16 \"" or "token \"") .. s .. "\""
        elseif t == 4 then
            item = parcelTree:add(f.null, typeRange)
            shown[#shown + 1] = "null"
        elseif t == 5 then
            local r = v.take(4)
            if not r then return bad(parcelTree, pinfo, nil, "object reference cut short") end
            local index = r:le_uint()
            local object = objects[index]
            if not object then
                return bad(parcelTree, pinfo, nil, "object index " .. index .. " past the table of " .. count)
            end
            item = parcelTree:add_le(f.ref_index, r)
            local named = "id " .. tostring(object.id)
            if object.own then
                named = named .. ", the receiver's own"
                item:add(f.ref_own, object.idRange, true)
            end
            if object.addressRange then
                item:add(f.ref_address, object.addressRange)
                named = object.address .. " " .. named
            end
            item:add_le(f.ref_id, object.idRange)
            item:append_text(" (" .. named .. ")")
            shown[#shown + 1] = "object " .. named
        else
            return bad(parcelTree, pinfo, nil, string.format("unknown value type 0x%02x", t))
        end
        n = n + 1
    end
    parcelTree:add(f.parcel_values, data, n):set_generated()
    if #shown > 0 then pinfo.cols.info:append(" (" .. table.concat(shown, ", ") .. ")") end
    return true
end

-- A call's target, code (with its transaction's name, when it has one) and flags, as a request
-- and a link's call both carry them: the object's and code's values, the name and the text.
local function addTarget(tree, object, code, flags)
    tree:add_le(f.object, object)
    local codeItem = tree:add_le(f.code, code)
    local objectValue, codeValue = object:le_uint64(), code:le_uint()
    local name, text = transactionName(objectValue, codeValue)
    if name then
        codeItem:append_text(" " .. (text or name))
        tree:add(f.transaction, code, name):set_generated()
    end
    tree:add_le(f.flags, flags)
    return objectValue, codeValue, name, text
end

-- A request's bookkeeping, by its key: on the first pass its frame and time; its reply, once seen.
local function noteRequest(pinfo, tree, key, name, text)
    if not pinfo.visited then
        calls[key] = { request = pinfo.number, micros = math.floor(pinfo.abs_ts * 1e6 + 0.5),
                       transaction = name, text = text or name }
    end
    local call = calls[key]
    if call and call.reply then tree:add(f.response_in, call.reply):set_generated() end
end

-- A reply's: the request it answers, the name of its transaction and the time since.
local function noteReply(pinfo, tree, key)
    local call = calls[key]
    -- The reply of a named transaction carries its name, from the request it answers.
    if call and call.transaction then
        tree:add(f.transaction, call.transaction):set_generated()
    end
    if call then
        if not pinfo.visited and not call.reply then call.reply = pinfo.number end
        tree:add(f.response_to, call.request):set_generated()
        -- The trace's times are whole microseconds; counted as such, the difference is exact.
        local since = math.floor(pinfo.abs_ts * 1e6 + 0.5) - call.micros
        tree:add(f.time, NSTime.new(math.floor(since / 1e6), (since % 1000000) * 1000)):set_generated()
    end
    return call
end

-- What follows a link frame's length word (platform/unix/LinkFrame.h).
local function dissectLink(c, tree, pinfo, pid, channel, direction)
    local kindRange = c.take(1)
    if not kindRange then return bad(tree, pinfo, nil, "no link frame kind") end
    local kind = kindRange:uint()
    tree:add(f.link_kind, kindRange)
    pinfo.cols.info:append(" link " .. (linkKinds[kind] or "kind " .. kind))
    tree:append_text(", link " .. (linkKinds[kind] or "kind " .. kind))
    if kind == 1 then
        local version = c.take(4)
        if not version then return bad(tree, pinfo, nil, "link hello cut short") end
        tree:add_le(f.link_version, version)
        pinfo.cols.info:append(" version " .. version:le_uint())
        -- The workstation's says its deadline for a call; the bridge's says none.
        if c.left() > 0 then
            local timeout = c.take(8)
            if not timeout then return bad(tree, pinfo, nil, "link hello cut short") end
            tree:add_le(f.link_timeout, timeout)
            pinfo.cols.info:append(" deadline " .. tostring(timeout:le_int64()) .. " ms")
        end
    elseif kind == 2 then
        local id, object, code, flags, hasTimeout = c.take(8), c.take(8), c.take(4), c.take(4), c.take(1)
        if not hasTimeout then return bad(tree, pinfo, nil, "link call header cut short") end
        tree:add_le(f.call_id, id)
        local objectValue, codeValue, name, text = addTarget(tree, object, code, flags)
        local timed = hasTimeout:uint()
        if timed > 1 then return bad(tree, pinfo, nil, "link call deadline mark " .. timed) end
        if timed == 1 then
            local timeout = c.take(8)
            if not timeout then return bad(tree, pinfo, nil, "link call header cut short") end
            tree:add_le(f.link_timeout, timeout)
        end
        local callId = id:le_uint64()
        if text then
            pinfo.cols.info:append(string.format(" %s %s", tostring(callId), text))
        else
            pinfo.cols.info:append(string.format(" %s object %s %s", tostring(callId), tostring(objectValue),
                name or ("code " .. tostring(codeValue))))
        end
        noteRequest(pinfo, tree, callKey(pid, channel, callId, direction, true), name, text)
        return dissectParcel(c, tree, pinfo, true)
    elseif kind == 3 then
        local id, status = c.take(8), c.take(4)
        if not status then return bad(tree, pinfo, nil, "link reply header cut short") end
        tree:add_le(f.call_id, id)
        local statusValue = status:le_int()
        tree:add_le(f.status, status)
        local callId = id:le_uint64()
        local call = noteReply(pinfo, tree, callKey(pid, channel, callId, 3 - direction, true))
        pinfo.cols.info:append(string.format(" %s%s status %s", tostring(callId),
            call and call.text and (" " .. call.text) or "", statuses[statusValue] or tostring(statusValue)))
        if statusValue ~= 0 then
            tree:add_proto_expert_info(failed, "status " .. (statuses[statusValue] or tostring(statusValue)))
        end
        return dissectParcel(c, tree, pinfo, true)
    elseif kind == 4 then
        local object = c.take(8)
        if not object then return bad(tree, pinfo, nil, "link release cut short") end
        tree:add_le(f.object, object)
        pinfo.cols.info:append(" object " .. tostring(object:le_uint64()))
    else
        return bad(tree, pinfo, nil, "unknown link frame kind " .. kind)
    end
    return true
end

function dravik.dissector(tvb, pinfo, root)
    pinfo.cols.protocol = "dravik"
    local tree = root:add(dravik, tvb())
    if tvb:len() < 24 then
        bad(tree, pinfo, nil, "trace header cut short")
        return
    end
    local direction = tvb(1, 1):uint()
    local headerLength = tvb(2, 2):le_uint()
    tree:add(f.version, tvb(0, 1))
    tree:add(f.direction, tvb(1, 1))
    tree:add_le(f.header_length, tvb(2, 2))
    if headerLength < 24 or headerLength > tvb:len() then
        bad(tree, pinfo, nil, "trace header length " .. headerLength)
        return
    end
    local pid = tvb(4, 4):le_uint()
    local peerPid = tvb(8, 4):le_uint()
    local channel = tvb(16, 8):le_uint64()
    tree:add_le(f.pid, tvb(4, 4))
    tree:add_le(f.peer_pid, tvb(8, 4))
    tree:add_le(f.peer_uid, tvb(12, 4))
    tree:add_le(f.channel, tvb(16, 8))
    -- Version 2 says what the frame is; a version 1 header is a connection's frame's.
    local link = false
    if tvb(0, 1):uint() >= 2 then
        if headerLength < 28 then
            bad(tree, pinfo, nil, "trace header length " .. headerLength .. " of version " .. tvb(0, 1):uint())
            return
        end
        tree:add_le(f.format, tvb(24, 4))
        local format = tvb(24, 4):le_uint()
        if not formats[format] then
            bad(tree, pinfo, nil, "unknown frame format " .. format)
            return
        end
        link = format == FORMAT_LINK
        if link then tree:add(f.link, tvb(24, 4)):set_generated() end
    end
    if direction == 2 then
        pinfo.cols.src = "pid " .. pid
        pinfo.cols.dst = "pid " .. peerPid
    else
        pinfo.cols.src = "pid " .. peerPid
        pinfo.cols.dst = "pid " .. pid
    end
    pinfo.cols.info = (directions[direction] or "?")
    -- Filled on the first pass, so that on the second a copy is known whichever came first.
    if direction == 2 then
        local key = frameKey(tvb, headerLength, pid, peerPid, link)
        if not pinfo.visited and not sentFrames[key] then sentFrames[key] = pinfo.number end
    elseif direction == 1 then
        local sent = sentFrames[frameKey(tvb, headerLength, peerPid, pid, link)]
        if sent then tree:add(f.copy_of, sent):set_generated() end
    end

    local c = cursor(tvb, headerLength, tvb:len())
    local lengthRange = c.take(4)
    if not lengthRange then
        bad(tree, pinfo, nil, "no frame length")
        return
    end
    local length = lengthRange:le_uint()
    tree:add_le(f.length, lengthRange)
    if length ~= c.left() then
        bad(tree, pinfo, nil, "frame length " .. length .. " but " .. c.left() .. " bytes follow")
        return
    end
    if link then
        if dissectLink(c, tree, pinfo, pid, channel, direction) and c.left() ~= 0 then
            bad(tree, pinfo, nil, c.left() .. " bytes past the end of the frame")
        end
        return
    end
    local kindRange = c.take(1)
    if not kindRange then
        bad(tree, pinfo, nil, "no frame kind")
        return
    end
    local kind = kindRange:uint()
    tree:add(f.kind, kindRange)
    pinfo.cols.info:append(" " .. (kinds[kind] or "kind " .. kind))
    tree:append_text(", " .. (kinds[kind] or "kind " .. kind))

    if kind == 1 then
        local id, chain, object, code, flags = c.take(8), c.take(8), c.take(8), c.take(4), c.take(4)
        if not flags then
            bad(tree, pinfo, nil, "request header cut short")
            return
        end
        tree:add_le(f.call_id, id)
        tree:add_le(f.chain, chain)
        local objectValue, codeValue, name, text = addTarget(tree, object, code, flags)
        if text then
            pinfo.cols.info:append(string.format(" call %s %s", id:le_uint64():tohex(), text))
        else
            pinfo.cols.info:append(string.format(" call %s object %s %s", id:le_uint64():tohex(),
                tostring(objectValue), name or ("code " .. tostring(codeValue))))
        end
        noteRequest(pinfo, tree, callKey(pid, channel, id:le_uint64(), direction), name, text)
        if not dissectParcel(c, tree, pinfo) then return end
    elseif kind == 2 then
        local id, status = c.take(8), c.take(4)
        if not status then
            bad(tree, pinfo, nil, "reply header cut short")
            return
        end
        tree:add_le(f.call_id, id)
        local statusValue = status:le_int()
        tree:add_le(f.status, status)
        local call = noteReply(pinfo, tree, callKey(pid, channel, id:le_uint64(), 3 - direction))
        pinfo.cols.info:append(string.format(" call %s%s status %s", id:le_uint64():tohex(),
            call and call.text and (" " .. call.text) or "", statuses[statusValue] or tostring(statusValue)))
        if statusValue ~= 0 then
            tree:add_proto_expert_info(failed, "status " .. (statuses[statusValue] or tostring(statusValue)))
        end
        if not dissectParcel(c, tree, pinfo) then return end
    elseif kind == 3 then
        local size = c.take(1)
        local address = size and c.take(size:uint())
        if not address then
            bad(tree, pinfo, nil, "hello cut short")
            return
        end
        tree:add(f.address, address)
        pinfo.cols.info:append(" " .. address:string())
    elseif kind == 4 then
        local status = c.take(4)
        if not status then
            bad(tree, pinfo, nil, "goodbye cut short")
            return
        end
        tree:add_le(f.status, status)
        local statusValue = status:le_int()
        pinfo.cols.info:append(" status " .. (statuses[statusValue] or tostring(statusValue)))
    else
        bad(tree, pinfo, nil, "unknown frame kind " .. kind)
        return
    end
    if c.left() ~= 0 then bad(tree, pinfo, nil, c.left() .. " bytes past the end of the frame") end
end

-- User link type 0 (DLT 147) is the platform's; user_dlt's table maps it here.
DissectorTable.get("wtap_encap"):add(wtap.USER0, dravik)
