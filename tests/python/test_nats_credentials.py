"""Credentials in the NATS URL, as the real client reads them, against a nats-server
that accepts exactly what the client should send; and no piece of any of them in the
bridge's log.

The client does not read the URL by URL syntax: after "://" everything up to the
LAST '@' is the user information, split into user and password at its first ':';
without a password (no ':', or nothing after it) the user part goes out as a token.
Nothing is percent-decoded. Each case below names the URL's user information and
what the server requires; the connection only succeeds when the client sends exactly
that, so the table pins the client's reading, and the log must show none of it.
"""

import pytest

from helpers import free_udp_port, parse_log, unused_loopback_address

# (id, user information in the URL, what the server requires: ("user", u, p) or ("token", t))
CASES = [
    ("slash-in-token", "tok/en+x==", ("token", "tok/en+x==")),
    ("slash-in-password", "bridge:WR/ONG", ("user", "bridge", "WR/ONG")),
    ("question-mark-in-password", "quser:que?ry=fo", ("user", "quser", "que?ry=fo")),
    ("hash-in-password", "huser:fra#gme", ("user", "huser", "fra#gme")),
    ("at-in-password", "auser:p@ss@wo", ("user", "auser", "p@ss@wo")),
    ("colon-in-password", "cuser:co:lo:n", ("user", "cuser", "co:lo:n")),
    ("percent-is-not-decoded", "puser:pe%41rc%", ("user", "puser", "pe%41rc%")),
    ("comma-in-password", "kuser:com,ma,x", ("user", "kuser", "com,ma,x")),
    ("spaces-in-password", "suser:sp ace d", ("user", "suser", "sp ace d")),
    ("non-ascii-password", "ñuser:pässwörd€", ("user", "ñuser", "pässwörd€")),
    ("token-with-every-odd-character", "T?o#k@e%n,s p/é", ("token", "T?o#k@e%n,s p/é")),
    ("user-only-goes-out-as-token", "lonely-user", ("token", "lonely-user")),
    ("empty-password-goes-out-as-token", "emptypass:", ("token", "emptypass")),
    ("several-ats", "a@b:c@d@e", ("user", "a@b", "c@d@e")),
]


def grams(text, n=3):
    return {text[i:i + n] for i in range(len(text) - n + 1)}


@pytest.mark.parametrize("userinfo, required", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_client_sends_the_credentials_and_the_log_shows_no_piece_of_them(
        nats_server_factory, bridge_process, userinfo, required):
    if required[0] == "token":
        server = nats_server_factory.with_token(required[1])
    else:
        server = nats_server_factory.with_users([required[1:]])
    plain = server.url
    url = server.url_with(userinfo)
    logged = server.url_with("***")
    plc = unused_loopback_address()  # nothing listens there: start fails after NATS
    port = free_udp_port()
    bridge = bridge_process(plc, url, "plc.data", port=port)
    assert bridge.start() is False

    log = bridge.log()
    created = (f"Morvalin created - PLC: {plc} NATS: {logged} Subject: plc.data Format: Binary "
               f"Assemblies: config=4 o2t=2 t2o=1 t2oSize=0 rpi=2000 port={port} "
               "timeoutMultiplier=5")
    expected = [("INFO", created), ("INFO", "Starting Morvalin..."),
                ("INFO", "Connecting to NATS: " + logged),
                ("INFO", "Connected to NATS successfully"),  # the server took the credentials
                ("INFO", "Connecting to EIP PLC: " + plc)]
    assert log[:5] == expected, bridge.stderr()
    assert log[5][0] == "ERROR" and log[5][1].startswith("Exception initializing EIP: ")
    assert log[6:] == [("ERROR", "Failed to initialize EIP"),
                       ("INFO", "Closing NATS connection...")]

    # Every line on stderr is one of these; none holds a secret or a 3-character
    # piece of one that the rest of the log does not hold anyway.
    stderr = bridge.stderr()
    assert len(parse_log(stderr)) == len(stderr.splitlines())
    reference = "\n".join(m for _, m in log).replace(logged, plain)
    for secret in required[1:]:
        assert secret not in stderr
        leaked = sorted(g for g in grams(secret) - grams(reference) if g in stderr)
        assert not leaked, (secret, leaked, stderr)
