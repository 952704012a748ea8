# Writes the seed corpus of the fuzz targets: python3 make_seeds.py (the files are committed).
# Seeds are real inputs: the loader's fixture files and the frames, registry files and shell
# lines of the tests, each in a file of its own.
import os

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'corpus')
fixtures = os.path.join(here, '..', '..', 'config', 'fixtures')


def write(target, name, data):
    os.makedirs(os.path.join(here, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode('utf-8')
    with open(os.path.join(here, target, name), 'wb') as f:
        f.write(data)


def framed(head):
    head += '&'
    return head + '%02X' % (sum(head.encode('latin-1')) & 0xFF) + ')\r'


# The configuration file, both encodings: the fixtures as they are, one in Windows-1252 with
# accented names and one in UTF-8 with a byte order mark.
plant = open(os.path.join(fixtures, 'plant.txt'), 'rb').read()
utf16 = open(os.path.join(fixtures, 'plant_utf16.txt'), 'rb').read()
accented = plant.replace(b'Pump fault', 'Pumpe Störung'.encode('utf-8'))


# A file longer than the reader's 16,384-byte block, with an accented letter across the block's
# end: more data items, in UTF-8 and in UTF-16LE.
def item_row(i, name):
    return ('%d,1,%s,0,0,0,0,0,0,0,0,,0,0,,,,,,0,0,0,,,,,7,%d,0,0,0,3,0,0,Zähler %d,0,0,0\r\n'
            % (i, name, 400 + i, i)).encode('utf-8')


BLOCK = 16384
large = bytearray(accented)
i = 10
while len(large) + len(item_row(i, 'Tag%d' % i)) < BLOCK - 100:
    large += item_row(i, 'Tag%d' % i)
    i += 1
lead = item_row(i, 'Tag%d_' % i)[:len('%d,1,Tag%d_' % (i, i))]
large += item_row(i, 'Tag%d_%sé' % (i, 'x' * (BLOCK - 1 - len(large) - len(lead))))
assert large[BLOCK - 1:BLOCK + 1] == 'é'.encode('utf-8')
i += 1
while len(large) < BLOCK + 3000:
    large += item_row(i, 'Tag%d' % i)
    i += 1
# In UTF-16LE the block's end comes after half as many characters.
large_utf16 = b'\xff\xfe' + large.decode('utf-8').encode('utf-16-le')
large_utf16 = large_utf16[:large_utf16.index(b'\r\x00\n\x00', BLOCK + 2000) + 4]

for target in ('config_reader', 'config_loader'):
    write(target, 'plant.txt', plant)
    write(target, 'plant_utf16.txt', utf16)
    write(target, 'plant_1252.txt', accented.decode('utf-8').encode('cp1252'))
    write(target, 'plant_utf8_bom.txt', b'\xef\xbb\xbf' + accented)
    write(target, 'plant_large.txt', bytes(large))
    write(target, 'plant_large_utf16.txt', large_utf16)

# The reply receiver: area, first register (little-endian), count - 1, then the line's bytes.
def reply(area, first, count, line):
    return bytes([area, first & 0xFF, first >> 8, count - 1]) + line.encode('latin-1')

write('reply', 'words_d', reply(7, 100, 2, framed('(A01DR1234ABCD')))
write('reply', 'bits_x', reply(0, 18, 2, framed('(A01DR00010004')))
write('reply', 'timer_values', reply(5, 0, 2, framed('(A01DR0064000A0001')))
write('reply', 'status', reply(7, 0, 1, framed('(A01ST')))
write('reply', 'other_station_first', reply(7, 0, 1, framed('(A02DR1111') + framed('(A01DR0002')))
write('reply', 'error_reply', reply(7, 0, 1, framed('(A01CE0005')))
write('reply', 'bad_sum', reply(7, 0, 1, '(A01DR1234&00)\r'))
write('reply', 'noise_then_reply', reply(8, 3, 1, 'xx\x01' + framed('(A01DR 0FF')))

# The simulator: the first byte is the size of each read (0: all at once), then the requests.
requests = [
    framed('(A01DRD0100,02'),
    framed('(A01DWD0100,2,1234,ABCD'),
    framed('(A01DRYW0000,02'),
    framed('(A01DWY0012,2,0001,0001'),
    framed('(A05DWZW0003,1,0F00'),
    framed('(A06DRT0005,01'),
    '(A01DRD0100,02&18)\r',
    framed('(A01XXD0100,01'),
    '(A01DR&33\r',
]
write('plcsim', 'requests', b'\x00' + ''.join(requests).encode('latin-1'))
write('plcsim', 'requests_split', b'\x05' + ('noise' + ''.join(requests[:4])).encode('latin-1'))
write('plcsim', 'faults',
      b'\x00' + ('station 2 0\nset 1 D 100 1234 ABCD\nrange 1 D 120\nerrcmd 1 XY\n'
                 'errcode 1 range 0099\nfault 1 badsum on\nfault 1 noise 5\nfault 1 split 3 0\n'
                 'fault 5 error on\nfault 6 noreply on\nfault 1 for 3\n\x00'
                 + ''.join(requests) + framed('(A05DRD0000,01') + framed('(A06DRD0000,01')
                 ).encode('latin-1'))

# The registry file: the test's export, the same in UTF-16LE, and comments with continued hex.
export = (
    'Windows Registry Editor Version 5.00\n\n'
    '[HKEY_CLASSES_ROOT\\AppID\\{8A1DB1E0-11CD-416F-B147-D01D337A08ED}]\n'
    '@="VantrelMorvane DA and Morvane AE"\n'
    '"RunAs"="Interactive User"\n\n'
    '[HKEY_LOCAL_MACHINE\\Drivers\\SerialPorts]\n'
    '"COM1:"="/dev/ttyUSB0"\n\n'
    '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE]\n'
    '@="default comes first"\n'
    '"DormantTime"=dword:000927c0\n'
    '"DefaultAlarmMessageFormat"="%s %s"\n\n'
    '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel\\Calvex DA and Calvex AE\\Configuration]\n'
    '"FileName"="C:\\\\Plant \\"A\\"\\\\plant.txt"\n'
    '"Größe"="Ωμέγα 東京"\n'
    '"Path"=hex(2):25,00,52,00,4f,00,4f,00,54,00,25,00,5c,00,78,00,00,00\n'
    '"List"=hex(7):61,00,00,00,b2,03,b3,03,00,00,00,00\n'
    '"Bytes"=hex:00,ff,10\n'
    '"Note"=hex(1):61,00,0a,00,62,00,00,00\n'
    '"Long"=hex:ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,ab,\\\n'
    '  ab,ab,ab,ab,ab,ab,ab,ab\n\n')
write('registry', 'export.reg', export)
write('registry', 'export_utf16.reg', b'\xff\xfe' + export.replace('\n', '\r\n').encode('utf-16-le'))
write('registry', 'comments.reg',
      '\ufeffWindows Registry Editor Version 5.00\r\n\r\n; settings\r\n'
      '[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantrel]\r\n"A"=dword:1\r\n'
      '"Q"=hex(b):01,02,03,04,\\\r\n  05,06,07,08\r\n"A"="again"\r\n')

# The shell: the README's session and the test's lines, good and bad.
write('shell', 'session',
      'AddGroup szName="G1" bActive=1 dwRequestedUpdateRate=0 as=g1\n'
      'g1.AddItems pItemArray=["Line1.Plc1.Level"] as=items\n'
      'g1.Read dwSource=OPC_DS_DEVICE phServer=[$items.ppAddResults[0].hServer]\n'
      'wait 250\n'
      'release g1\n')
write('shell', 'values',
      'g1a.IOPCAsyncIO2::Read phServer=[1, 0xFFFFFFFF ,-2]\n'
      'g1.AddItems pItemArray=[{szItemID="A \\"q\\"\\n\\u00e9", '
      'vtRequestedDataType=VT_ARRAY|VT_I2},"B"]\n'
      'g1.Write phServer=[$items.ppAddResults[1].hServer] pItemValues=[-2.5e3,true,null]\n'
      '  g1.SetState pRevisedUpdateRate=null  \n'
      '# a comment\n')
write('shell', 'events',
      'ae.CreateEventSubscription bActive=1 dwBufferTime=0 dwMaxSize=100 hClientSubscription=7 '
      'riid=IOPCEventSubscriptionMgt as=s\n'
      's.SetFilter dwEventType=OPC_ALL_EVENTS dwLowSeverity=1 dwHighSeverity=1000 '
      'pszSourceList=["Line1.Plc1.Level", null]\n'
      'cp.Advise pUnkSink=sink as=adv\n'
      's.Refresh dwConnection=$adv.pdwCookie\n'
      'ae.AckCondition szAcknowledgerID="op1" pszSource=["Line1.Plc1.Level"] '
      'pszConditionName=["LIMIT_EXCEEDED"] pftActiveTime=["2026-12-17T09:30:00.1234567Z", 0] '
      'pdwCookie=[3]\n')
write('shell', 'errors',
      'AddGroup szName="\\u12"\n'
      'Read x={a=1 a=2}\n'
      'Read x=$a[\n'
      'wait 99999999999\n'
      'g1.AddItems pItemArray=[{szItemID="a\\u00e9\\ud83d\\ude00" hClient=0x10 pBlob=[1,2]}] '
      'x=$a.b[3].c y=-1.5e-3 as=z\n')

# The local server's messages: each value is announced by a byte whose low three bits pick it
# (0 a VARIANT, 2 a string, 3 a count, 4 a byte block, 5 a GUID and a FILETIME, 6 and 7
# numbers; see wire_fuzz.cpp), then written as docs/LOCAL_SERVER.md describes.
def u16(v):
    return (v & 0xFFFF).to_bytes(2, 'little')


def u32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, 'little')


def wstr(s):
    return u32(0xFFFFFFFF) if s is None else u32(len(s)) + s.encode('utf-16-le')


def var(vt, payload=b''):
    return u16(vt) + payload


def vector(vt, lbound, elements):
    return u16(0x2000 | vt) + u16(1) + u32(len(elements)) + u32(lbound) + b''.join(elements)


nested = vector(3, 0, [u32(1)])
for _ in range(7):  # eight arrays deep: the limit
    nested = vector(12, 0, [nested])
write('wire', 'scalars',
      b'\x00' + var(3, u32(-2)) + b'\x00' + var(8, wstr('h\x00i')) + b'\x00' + var(5, bytes(8))
      + b'\x00' + var(11, u16(-1)) + b'\x00' + var(10, u32(0x80020005)) + b'\x00' + var(1)
      + b'\x00' + var(8, wstr(None)) + b'\x00' + var(4, bytes.fromhex('0000c07f')))
write('wire', 'arrays',
      b'\x00' + vector(2, -1, [u16(1), u16(-2)]) + b'\x00' + vector(8, 5, [wstr('a'), wstr(None)])
      + b'\x00' + vector(12, -3, [var(0), var(8, wstr('x')), vector(17, 0, [b'\x07']),
                                  u16(0x2005) + u16(0)])
      + b'\x00' + u16(0x2014) + u16(0))
write('wire', 'nested', b'\x00' + nested)
write('wire', 'primitives',
      b'\x02' + wstr('text') + b'\x0a' + wstr(None) + b'\x12' + wstr('bstr\x00') + b'\x0b'
      + u32(2) + b'\x04' + u32(3) + b'abc' + b'\x05' + bytes(range(16)) + u32(1) + u32(2)
      + b'\x06' + u16(7) + u32(8) + bytes.fromhex('0000803f') + b'\x07' + bytes(range(8))
      + bytes(8) + u32(-1) + bytes(8))
