"""A POP3 server for the mail cases, in the peer namespace: dovecot (dovecot-pop3d) with a
configuration of its own in a folder of the test, the user "dev" with a plain password (APOP
needs the plain text), a Maildir the test fills, POP3 on 110 and POP3S on 995 with a test
certificate. Started with `dovecot -c FILE`, stopped through its master.pid."""
import os
import pwd
import signal
import subprocess
import time

from cases import check
from peer import wait_until

USER = "dev"
PASSWORD = "tanstaaf"


class Dovecot:
    def __init__(self, folder, listen="192.0.2.1"):
        # dovecot's own processes walk into the folder: it must be traversable by them (a
        # folder of mode 0700 gives "Temporary authentication failure").
        self.dir = os.path.join(folder, "dovecot")
        self.maildir = os.path.join(self.dir, "Maildir")
        self.log_path = os.path.join(self.dir, "dovecot.log")
        self.count = 0
        mail = pwd.getpwnam("mail")
        for d in (folder, self.dir):
            os.makedirs(d, exist_ok=True)
            os.chmod(d, 0o755)
        for sub in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        for root, dirs, _ in os.walk(self.maildir):
            os.chown(root, mail.pw_uid, mail.pw_gid)
        self.mail_ids = (mail.pw_uid, mail.pw_gid)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
                        "-subj", "/CN=pop3.peer.test", "-keyout", os.path.join(self.dir, "key.pem"),
                        "-out", os.path.join(self.dir, "cert.pem")],
                       check=True, capture_output=True)
        with open(os.path.join(self.dir, "passwd"), "w") as f:
            f.write(f"{USER}:{{PLAIN}}{PASSWORD}\n")
        self.conf = os.path.join(self.dir, "dovecot.conf")
        d = self.dir
        with open(self.conf, "w") as f:
            f.write(f"""protocols = pop3
listen = {listen}
base_dir = {d}/run
state_dir = {d}/run
log_path = {d}/dovecot.log
disable_plaintext_auth = no
auth_mechanisms = plain login apop
auth_verbose = yes
ssl = yes
ssl_cert = <{d}/cert.pem
ssl_key = <{d}/key.pem
first_valid_uid = 8
mail_location = maildir:{self.maildir}
passdb {{
  driver = passwd-file
  args = {d}/passwd
}}
userdb {{
  driver = static
  args = uid=mail gid=mail home={d}
}}
service pop3-login {{
  inet_listener pop3 {{
    port = 110
  }}
  inet_listener pop3s {{
    port = 995
    ssl = yes
  }}
}}
""")
        subprocess.run(["dovecot", "-c", self.conf], check=True)
        self.pid_file = os.path.join(d, "run", "master.pid")
        wait_until(lambda: os.path.exists(self.pid_file), 10, "dovecot's master.pid")

    def add(self, text):
        """A message as a mail program writes it (LF line ends), through tmp/ into new/; the
        names keep the order in which dovecot lists them."""
        self.count += 1
        name = f"{int(time.time())}.{self.count:06d}.peer"
        tmp = os.path.join(self.maildir, "tmp", name)
        with open(tmp, "w", newline="") as f:
            f.write(text)
        os.chown(tmp, *self.mail_ids)
        os.rename(tmp, os.path.join(self.maildir, "new", name))

    def messages(self):
        return sum(len(os.listdir(os.path.join(self.maildir, s))) for s in ("new", "cur"))

    def log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        try:
            with open(self.pid_file) as f:
                pid = int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            return
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            return
        end = time.monotonic() + 10
        while time.monotonic() < end:
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        check(False, "dovecot did not stop")
