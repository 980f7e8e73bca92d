"""A test CA and the certificates the TLS tests need, made with the openssl
command at test time: nothing secret or long-lived is kept in the tree.

make(dir) writes, in dir:
  ca.pem, ca.key          the test CA
  relay.pem, relay.key    for relay.test, 127.0.0.1 and ::1, signed by the CA
  other.pem, other.key    for other.test only, signed by the CA
  cnonly.pem, cnonly.key  relay.test in the subject's CN alone (no
                          subjectAltName), signed by the CA
  weak.pem, weak.key      for relay.test with a 1024-bit RSA key, below
                          OpenSSL's security level, signed by the CA
  expired.pem, expired.key  for relay.test, expired in 2020
  self.pem, self.key      self-signed for relay.test
  client.pem, client.key  a client certificate signed by the CA
"""
import os
import subprocess

CA_CONF = """[ca]
default_ca = test
[test]
dir = {dir}
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = any
copy_extensions = copy
unique_subject = no
[any]
commonName = supplied
"""


def _run(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def _key(name, cwd, rsabits=None):
    kind = ["RSA", "-pkeyopt", "rsa_keygen_bits:%d" % rsabits] if rsabits else ["EC", "-pkeyopt",
                                                                               "ec_paramgen_curve:P-256"]
    _run("genpkey", "-algorithm", *kind, "-out", name + ".key", cwd=cwd)


def _request(name, cn, sans, cwd, rsabits=None):
    _key(name, cwd, rsabits)
    args = ["req", "-new", "-key", name + ".key", "-subj", "/CN=" + cn, "-out", name + ".csr"]
    if sans:
        args += ["-addext", "subjectAltName=" + sans]
    _run(*args, cwd=cwd)


def _sign(name, cwd, start=None, end=None, days="30", client=False):
    ext = os.path.join(cwd, name + ".ext")
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n" % ("clientAuth" if client else "serverAuth"))
    args = ["ca", "-batch", "-config", "ca.conf", "-cert", "ca.pem", "-keyfile", "ca.key", "-in", name + ".csr",
            "-out", name + ".pem", "-notext", "-extfile", ext]
    args += ["-startdate", start, "-enddate", end] if start else ["-days", days]
    _run(*args, cwd=cwd)


def make(cwd):
    if os.path.exists(os.path.join(cwd, "client.pem")):
        return cwd
    os.makedirs(cwd, exist_ok=True)
    with open(os.path.join(cwd, "ca.conf"), "w") as f:
        f.write(CA_CONF.format(dir=cwd))
    open(os.path.join(cwd, "index.txt"), "w").close()
    with open(os.path.join(cwd, "serial"), "w") as f:
        f.write("1000\n")
    _key("ca", cwd)
    _run("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=send test CA", "-days", "30", "-out", "ca.pem",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=cwd)
    _request("relay", "relay.test", "DNS:relay.test,IP:127.0.0.1,IP:::1", cwd)
    _sign("relay", cwd)
    _request("other", "other.test", "DNS:other.test", cwd)
    _sign("other", cwd)
    _request("cnonly", "relay.test", None, cwd)
    _sign("cnonly", cwd)
    _request("weak", "relay.test", "DNS:relay.test", cwd, rsabits=1024)
    _sign("weak", cwd)
    _request("expired", "relay.test", "DNS:relay.test,IP:127.0.0.1", cwd)
    _sign("expired", cwd, start="20200101000000Z", end="20200201000000Z")
    _request("client", "joe", None, cwd)
    _sign("client", cwd, client=True)
    _key("self", cwd)
    _run("req", "-x509", "-new", "-key", "self.key", "-subj", "/CN=relay.test", "-days", "30", "-out", "self.pem",
         "-addext", "subjectAltName=DNS:relay.test,IP:127.0.0.1", cwd=cwd)
    return cwd


def fingerprint(pem):
    """The SHA-256 fingerprint of a certificate, as AB:CD:... ."""
    out = subprocess.run(["openssl", "x509", "-in", pem, "-noout", "-fingerprint", "-sha256"],
                         check=True, capture_output=True, text=True).stdout
    return out.strip().split("=", 1)[1]
