#!/usr/bin/python3
# Writes tests/common/pdu_vectors.inc: SMS-SUBMIT and SMS-DELIVER PDUs made
# by python3-gammu (Debian), so the codec is checked against another tool's
# bytes and not only against itself. Run through scripts/make-pdu-vectors.sh;
# the output is kept in the tree and the tests read it as it is.
import datetime
import sys

import gammu

SMSC = "+491710760000"
NUMBER = "+491701234567"


def template(**keys):
    """a whole message dictionary (python-gammu wants every key) with some keys set"""
    m = gammu.DecodePDU(bytes.fromhex("0011000B916407281553F80004AA0400016162"))
    m.update(keys)
    return m


def c_string(data):
    """bytes as a C string literal that a compiler reads back byte for byte"""
    out = '"'
    for b in data:
        ch = chr(b)
        if ch == '"' or ch == "\\":
            out += "\\" + ch
        elif 0x20 <= b < 0x7F:
            out += ch
        else:
            out += '\\x%02X""' % b
    return out + '"'


def utf8(text):
    return c_string(text.encode("utf-8"))


def submits(name, text, unicode=False, entry="ConcatenatedTextLong", validity="4D"):
    info = {"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]}
    messages = gammu.EncodeSMS(info)
    pdus = []
    reference = -1
    for m in messages:
        m["Number"] = NUMBER
        m["SMSC"] = {"Location": 0, "Number": SMSC, "Validity": validity}
        if m["UDH"]["Type"] != "NoUDH":
            reference = m["UDH"]["ID8bit"] if m["UDH"]["ID8bit"] >= 0 else m["UDH"]["ID16bit"]
        pdus.append(gammu.EncodePDU(m, "Submit").hex().upper())
    return "    {%s, %s, %d, %s},\n" % (c_string(name.encode()), utf8(text), reference, c_string(" ".join(pdus).encode()))


def binary_submits(name, data):
    """8-bit data: one message, or concatenated parts of 134 octets"""
    pdus = []
    parts = [data] if len(data) <= 140 else [data[i:i + 134] for i in range(0, len(data), 134)]
    reference = 0x5A if len(parts) > 1 else -1
    for n, part in enumerate(parts):
        m = template(Number=NUMBER, SMSC={"Location": 0, "Number": SMSC, "Validity": "4D"}, Coding="8bit",
                     Text=part, UDH={"Type": "NoUDH", "Text": b""})
        if len(parts) > 1:
            m["UDH"] = {"Type": "UserUDH", "Text": bytes([5, 0, 3, reference, len(parts), n + 1])}
        pdus.append(gammu.EncodePDU(m, "Submit").hex().upper())
    return "    {%s, %s, %d, %s},\n" % (c_string(name.encode()), c_string(data.hex().upper().encode()), reference,
                                       c_string(" ".join(pdus).encode()))


def delivers(name, text, sender=NUMBER, unicode=False, entry="ConcatenatedTextLong", udh=None, coding=None,
             when=datetime.datetime(2026, 12, 21, 6, 30, 5)):
    if coding == "8bit" or udh is not None:
        messages = [template(Coding=coding or "Default_No_Compression",
                             Text=text.encode("latin-1") if coding == "8bit" else text,
                             UDH={"Type": "UserUDH", "Text": udh} if udh else {"Type": "NoUDH", "Text": b""})]
    else:
        messages = gammu.EncodeSMS({"Class": -1, "Unicode": unicode, "Entries": [{"ID": entry, "Buffer": text}]})
    rows = ""
    for m in messages:
        m["Number"] = sender
        m["SMSC"] = {"Location": 0, "Number": SMSC, "Validity": "NA"}
        m["Type"] = "Deliver"
        m["DateTime"] = when
        hex_pdu = gammu.EncodePDU(m, "Deliver").hex().upper()
        back = gammu.DecodePDU(bytes.fromhex(hex_pdu))
        udh = back["UDH"]
        concat = (-1, 0, 0, 0)
        if udh["Type"] == "ConcatenatedMessages":
            concat = (udh["ID8bit"], udh["PartNumber"], udh["AllParts"], 0)
        elif udh["Type"] == "ConcatenatedMessages16bit":
            concat = (udh["ID16bit"], udh["PartNumber"], udh["AllParts"], 1)
        if back["Coding"] == "8bit":
            part_text = c_string(back["Text"].hex().upper().encode())  # octets as hexadecimal digits
        else:
            # gammu's text of a default-alphabet part has one NUL at its end
            # for every escape (it counts septets); '@' comes back as '@'
            part_text = utf8(back["Text"].rstrip("\x00"))
        stamp = back["DateTime"]
        rows += "    {%s, %s, %s, %s, %s, %d, %d, %d, %d},\n" % (
            c_string(name.encode()), c_string(hex_pdu.encode()), utf8(back["Number"]),
            c_string(stamp.strftime("%y/%m/%d,%H:%M:%S").encode()), part_text, *concat)
    return rows


def main():
    out = sys.stdout
    out.write("// Made by scripts/make-pdu-vectors.sh with python3-gammu %s (libgammu %s).\n"
              "// Do not edit: run the script again.\n\n" % (gammu.Version()[1], gammu.Version()[0]))
    out.write("// name, text (UTF-8), concatenation reference (-1 none), the PDUs of the parts\n")
    out.write("static const SubmitVector kGammuSubmits[] = {\n")
    out.write(submits("one default-alphabet part", "hellohello"))
    out.write(submits("the extension table", "[]{}^~\\|\u20ac and a form\x0cfeed"))
    out.write(submits("Greek and German in the default alphabet", "\u03a9mega Gr\u00fc\u00dfe \u00a3\u00a5"))
    out.write(submits("UCS2 with an emoji", "Hi \U0001F600 \u041f\u0440\u0438\u0432\u0435\u0442", unicode=True))
    out.write(submits("seventy UTF-16 units in one part", "\u0416" * 70, unicode=True))
    out.write(submits("three default-alphabet parts", ("[line] \u20ac 1\nand more " * 21)[:400]))
    out.write(submits("an escape at the end of a part", "a" * 152 + "[bc" + "d" * 10))
    out.write(submits("a surrogate pair at the end of a part", "a" * 66 + "\U0001F600" + "b" * 80, unicode=True))
    out.write(submits("three UCS2 parts with emoji", ("\U0001F600 \u20ac[x]\n" * 30)[:180], unicode=True))
    out.write(submits("a relative validity of one day", "validity", validity="1D"))
    out.write(submits("the longest validity", "validity", validity="Max"))
    out.write("};\n\n")
    out.write("// name, data (hexadecimal digits), concatenation reference (-1 none), the PDUs of the parts\n")
    out.write("static const SubmitVector kGammuBinarySubmits[] = {\n")
    out.write(binary_submits("one 8-bit part", bytes(range(0, 140))))
    out.write(binary_submits("two 8-bit parts", bytes((i * 7) & 0xFF for i in range(200))))
    out.write("};\n\n")
    out.write("// name, PDU, originator (UTF-8), time stamp, text of the part (UTF-8; 8-bit data in hexadecimal digits), reference, part, total, wide\n")
    out.write("static const DeliverVector kGammuDelivers[] = {\n")
    out.write(delivers("default alphabet", "How are you? [ok] \u20ac5"))
    out.write(delivers("alphanumeric originator", "Your code is 1234", sender="MyBank"))
    out.write(delivers("alphanumeric originator of seven characters", "Your code is 1234", sender="Bank123"))
    out.write(delivers("UCS2 with an emoji", "\u00c4 \U0001F600 \u4e2d\u6587", unicode=True))
    out.write(delivers("8-bit data", b"\x00\x01\xfe\xff binary".decode("latin-1"), coding="8bit"))
    out.write(delivers("two parts, 8-bit reference", "x" * 150 + "[tail]" + "y" * 20))
    out.write(delivers("two parts, 16-bit reference", "z" * 170, entry="ConcatenatedTextLong16bit"))
    out.write(delivers("two UCS2 parts", "\U0001F600" * 40, unicode=True))
    out.write(delivers("a national language single shift", "Shifted text", udh=b"\x03\x24\x01\x01"))
    out.write("};\n")


main()
