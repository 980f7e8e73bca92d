"""The server side of the SASL mechanisms, for the scripted relay: it checks
what the client sends against a user and a secret (a password, or a bearer
token) and answers as a relay would."""
import base64
import hashlib
import hmac
import os
import stringprep
import unicodedata


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text.encode(), validate=True)


PROHIBITED = (stringprep.in_table_c12, stringprep.in_table_c21_c22, stringprep.in_table_c3, stringprep.in_table_c4,
              stringprep.in_table_c5, stringprep.in_table_c6, stringprep.in_table_c7, stringprep.in_table_c8,
              stringprep.in_table_c9)


def saslprep(text, stored):
    """RFC 4013 on a str: the prepared str, or None when it is refused. A
    stored string (a password) may not hold unassigned code points."""
    # 2.1: non-ASCII spaces to SPACE, the B.1 characters to nothing
    text = "".join(" " if stringprep.in_table_c12(c) else "" if stringprep.in_table_b1(c) else c for c in text)
    # 2.2: NFKC as Unicode 3.2 has it
    text = unicodedata.ucd_3_2_0.normalize("NFKC", text)
    for c in text:
        if any(table(c) for table in PROHIBITED) or (stored and stringprep.in_table_a1(c)):
            return None
    # 2.4: RFC 3454 section 6
    if any(stringprep.in_table_d1(c) for c in text):
        if any(stringprep.in_table_d2(c) for c in text):
            return None
        if not (stringprep.in_table_d1(text[0]) and stringprep.in_table_d1(text[-1])):
            return None
    return text


def authenticate(mechanism, initial, ask, config):
    """Runs one exchange. ask(challenge_text) sends "334 challenge" and
    returns the client's next line (without CR LF). Returns (reply, ok)."""
    user, secret = config["user"], config["password"]
    mechanism = mechanism.upper()
    if mechanism == "PLAIN":
        data = unb64(initial if initial is not None else ask(""))
        ok = data == b"\0" + user.encode() + b"\0" + secret.encode()
    elif mechanism == "LOGIN":
        given_user = unb64(ask(b64(b"Username:")))
        given_password = unb64(ask(b64(b"Password:")))
        ok = (given_user, given_password) == (user.encode(), secret.encode())
    elif mechanism in ("XOAUTH2", "OAUTHBEARER"):
        data = unb64(initial)
        if mechanism == "XOAUTH2":
            expected = b"user=" + user.encode() + b"\x01auth=Bearer " + secret.encode() + b"\x01\x01"
        else:
            expected = (b"n,a=" + user.encode() + b",\x01host=" + config.get("host", "").encode() + b"\x01port=" +
                        str(config.get("port", 25)).encode() + b"\x01auth=Bearer " + secret.encode() + b"\x01\x01")
        ok = data == expected
        if not ok:
            # The error challenge; the client answers with an empty line.
            if ask(b64(b'{"status":"401","schemes":"bearer"}')) != "":
                return "501 5.5.2 expected an empty line\r\n", False
    elif mechanism == "SCRAM-SHA-256":
        return scram(initial, ask, user, secret, config.get("forge", False))
    else:
        return "504 5.5.4 unknown mechanism\r\n", False
    return ("235 2.7.0 accepted\r\n", True) if ok else ("535 5.7.8 bad credentials\r\n", False)


def scram(initial, ask, user, password, forge):
    first = unb64(initial).decode()
    gs2, _, bare = first.partition(",,")
    if gs2 != "n":
        return "501 5.5.2 bad gs2 header\r\n", False
    fields = dict(f.split("=", 1) for f in bare.split(","))
    name = fields["n"].replace("=2C", ",").replace("=3D", "=")
    # Strict: the client must have prepared the name itself.
    if saslprep(name, False) != name:
        return "535 5.7.8 the user name is not prepared with SASLprep\r\n", False
    user, password = saslprep(user, False), saslprep(password, True)
    nonce = fields["r"] + b64(os.urandom(12))
    salt, iterations = os.urandom(16), 4096
    server_first = "r=%s,s=%s,i=%d" % (nonce, b64(salt), iterations)
    final = unb64(ask(b64(server_first.encode()))).decode()
    without_proof, _, proof = final.rpartition(",p=")
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations)
    client_key = hmac.new(salted, b"Client Key", "sha256").digest()
    stored = hashlib.sha256(client_key).digest()
    message = ",".join((bare, server_first, without_proof)).encode()
    signature = hmac.new(stored, message, "sha256").digest()
    given = bytes(a ^ b for a, b in zip(unb64(proof), signature))
    if name != user or hashlib.sha256(given).digest() != stored or without_proof != "c=biws,r=" + nonce:
        return "535 5.7.8 bad credentials\r\n", False
    server_key = hmac.new(salted, b"Server Key", "sha256").digest()
    server_signature = hmac.new(server_key, message, "sha256").digest()
    if forge:
        server_signature = bytes(32)
    answer = ask(b64(b"v=" + b64(server_signature).encode()))
    if answer == "*":
        return "501 5.7.0 authentication cancelled\r\n", False
    return "235 2.7.0 accepted\r\n", True
