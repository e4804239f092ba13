"""morvalin-gateway eds: the connection points of our own test EDS files (input only,
listen only, exclusive owner only, [Param]/[Assem] references in paths, vendor keywords,
continued strings, comments, unknown sections), the blocks it writes, and the one line
an unreadable file gets."""

from __future__ import annotations

from pathlib import Path

import pytest

from morvalin_gateway import cli, eds

FILES = Path(__file__).resolve().parent / "eds"
MULTICAST = "T\u2192O is multicast only: the bridge opens point-to-point connections"
OWNER = ("exclusive owner only: the bridge sends no output data; open an input-only or "
         "listen-only point of the device instead")

# file -> [(name, kinds, (config, O->T, T->O), T->O size, RPI, refusals)]
EXPECTED = {
    "input_and_listen_only.eds": [
        ("Exclusive Owner", ["exclusive owner"], (151, 150, 100), 32, 10000, [OWNER]),
        ("Input Only", ["input only"], (151, 198, 100), 32, 10000, []),
        ("Listen Only", ["listen only"], (151, 199, 100), 32, 10000, []),
    ],
    "large_input.eds": [
        ("Profile Input Only", ["input only"], (151, 198, 100), 1400, 10000, []),
    ],
    "exclusive_owner_only.eds": [
        ("Drive Control", ["exclusive owner"], (1, 20, 70), 4, 10000, [OWNER]),
    ],
    "references_and_vendor_keywords.eds": [
        ("Input Only (params)", ["input only"], (151, 198, 100), 800, 20000, []),
        ("Listen Only (mixed)", ["listen only"], (151, 199, 100), 800, 20000, [MULTICAST]),
        ("Input Only (big)", ["input only"], (151, 198, 300), 2000, 20000, [
            "T\u2192O instance 300 is above 255: the bridge's assembly instances are 8-bit",
            "the T\u2192O size 2000 bytes is above 1452, the most one UDP datagram carries "
            "without IP fragmentation on Ethernet"]),
        ("Input Only (header)", ["input only"], (151, 198, 101), 16, 20000, [
            "the T\u2192O data carries a 32-bit run/idle header: the bridge opens T\u2192O "
            "without one, so the device's data would not match"]),
        ("Input Only (no RPI)", ["input only"], (151, 198, 101), 16, None, []),
    ],
}


@pytest.mark.parametrize("name", sorted(EXPECTED))
def test_each_connection_reads_its_kind_triad_size_rpi_and_refusals(name):
    sheet = eds.read(str(FILES / name))
    got = [(p.name, p.kinds, p.instances, p.t2o_size, p.rpi, p.refusals) for p in sheet.points]
    assert got == EXPECTED[name]


def test_rpi_ranges_and_assembly_sizes_come_from_params(capsys):
    assert cli.main(["eds", str(FILES / "references_and_vendor_keywords.eds")]) == 0
    out = capsys.readouterr().out
    assert out.splitlines()[0] == "Valve Island (vendor 42, product code 9, revision ?.?): 5 connections"
    assert ("  RPI 20000 us (1000 to 100000, Param5); path 20 04 24 [Param3] 2C [Assem198] 2C "
            "[Assem100]: configuration 151, O\u2192T 198, T\u2192O 100") in out.splitlines()
    assert ("  O\u2192T 0 bytes (Assem198 \"Input Only Heartbeat\", heartbeat); T\u2192O 800 bytes "
            "(Assem100 \"Inputs\", modeless)") in out.splitlines()
    # One line per reason: two for the big one, one for each of the others.
    assert sum(line.startswith("  cannot open: ") for line in out.splitlines()) == 4
    # A point without an RPI can be opened; its block leaves the RPI to the user.
    assert "  RPI not named; path 20 04 24 97 2C C6 2C 65: configuration 151, O\u2192T 198, " \
        "T\u2192O 101" in out.splitlines()
    assert out.endswith("t2o_size = 16\n# rpi_us = (not in the EDS file)\n")


def test_the_blocks_it_writes_pass_check(capsys, tmp_path):
    assert cli.main(["eds", str(FILES / "input_and_listen_only.eds"),
                     "--address", "10.0.1.20"]) == 0
    out = capsys.readouterr().out
    blocks = out[out.index("# Connection2"):]
    assert blocks.count("[[device]]") == 2
    assert ('name = "press-sensor-5-input-only"\naddress = "10.0.1.20"  # the device\'s IP '
            'address\nconfig_assembly = 151\no2t_assembly = 198\nt2o_assembly = 100\n'
            't2o_size = 32\nrpi_us = 10000\n') in blocks
    # Alternatives: take one of them (here the input-only point) into a file.
    first = blocks[:blocks.index("# Connection3")]
    path = tmp_path / "plant.toml"
    path.write_text('[nats]\nurl = "nats://127.0.0.1:4222"\nsubject_prefix = "plant"\n\n'
                    + first)
    assert cli.main(["check", str(path)]) == 0


@pytest.mark.parametrize("text, error", [
    ("[Connection Manager]\nConnection1 = 0x02010002, 0x44640305\n",
     "line 2: expected ';' to end Connection1 (begun on line 2)"),
    ("[Device]\nProdName = \"Unclosed;\n[Connection Manager]\n",
     "line 2: expected the closing '\"' of the string begun in column 12"),
    ("[Assembly]\nAssem1 \"x\";\n[Connection Manager]\n",
     "line 2: expected '=' after Assem1 in [Assembly]"),
    ("[Params]\nParam1 = 0 1, 2;\n[Connection Manager]\n",
     "line 2: expected ',' or ';' before '1' in Param1"),
    ("[Device]\nVendCode = 1;\n", "line 1: expected a [Connection Manager] section; the file has none"),
])
def test_an_unreadable_file_gets_one_line_with_the_line_number(capsys, tmp_path, text, error):
    path = tmp_path / "bad.eds"
    path.write_text(text)
    assert cli.main(["eds", str(path)]) == 2
    out, err = capsys.readouterr()
    assert (out, err) == ("", f"{path}: {error}\n")


def test_the_broken_fixture_names_its_line_and_what_was_expected(capsys):
    assert cli.main(["eds", str(FILES / "broken.eds")]) == 2
    assert capsys.readouterr().err.endswith(
        "broken.eds: line 7: expected ';' to end Connection1 (begun on line 6)\n")


def test_what_unread_sections_hold_does_not_matter(tmp_path):
    # The same broken lines inside a section nobody reads here.
    text = (FILES / "exclusive_owner_only.eds").read_text()
    path = tmp_path / "vendor.eds"
    path.write_text("[Vendor Stuff]\nUnclosed = \"no end\nno equals sign\n" + text)
    assert [p.name for p in eds.read(str(path)).points] == ["Drive Control"]


def test_names_are_printed_and_written_with_control_characters_escaped(capsys, tmp_path):
    path = tmp_path / "odd.eds"
    path.write_bytes(b'[Device]\nProdName = "Odd\x1b[2J";\n[Connection Manager]\n'
                     b'Connection1 = 0x02010002, 0x44640305, 10000, 0, , 10000, 4, ,,,,, '
                     b'"In\x07put", "", "20 04 24 01 2C 02 2C 03";\n')
    assert cli.main(["eds", str(path)]) == 0
    out = capsys.readouterr().out
    assert out.startswith('Odd\\x1b[2J (vendor None') and '# Connection1 "In\\x07put"' in out
    assert "\x1b" not in out and "\x07" not in out
    block = tmp_path / "plant.toml"
    block.write_text('[nats]\nurl = "nats://127.0.0.1:4222"\nsubject_prefix = "p"\n\n'
                     + out[out.index("# Conn"):])
    assert cli.main(["check", str(block)]) == 0
