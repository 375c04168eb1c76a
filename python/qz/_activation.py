"""Online activation: a seat of a licence for this machine from a qz-server,
over the standard library's urllib.request (HTTPS verified against the
system's CAs or cafile, the host name included; proxies from https_proxy and
no_proxy). One deadline bounds the whole exchange, the reply is read up to
64 KiB, and the token is returned only when it is a licence for this machine."""
import base64
import binascii
import email.utils
import http.client
import ipaddress
import json
import os
import socket
import ssl
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

_MAX_REPLY = 64 * 1024


class ActivationError(Exception):
    """The server refused, or its reply was not an activation: .code is its HTTP
    status (502 for a reply that is not one), .retry_after the seconds its
    Retry-After asked for (429 and 503: try again later), or None."""

    def __init__(self, message, code, retry_after=None):
        super().__init__(message)
        self.code = code
        self.retry_after = retry_after


def _machine(interface, app):
    from . import _qz

    # This machine's record by the interface rule, or that of the interface
    # named; NoInterfaceError when there is none.
    identifier = _qz.machine_id(_qz.machine_record(interface))
    if app is not None:
        identifier = _qz.app_id(app, identifier)
    return identifier


def _licence_key(licence):
    if licence is None:
        licence = os.environ.get("QZ_LICENCE_KEY")
        if not licence:
            raise ValueError("licence: none given, and QZ_LICENCE_KEY is not set")
    if not isinstance(licence, str):
        raise TypeError("licence is a str")
    # A key read from a file may end with its newline.
    if licence.endswith("\n"):
        licence = licence[:-1]
        if licence.endswith("\r"):
            licence = licence[:-1]
    if not licence or len(licence) > 256 or any(c <= " " or c > "~" for c in licence):
        raise ValueError("licence: not a licence key (one line of letters, digits and -)")
    return licence


def _is_loopback(host):
    if host == "localhost":
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    mapped = getattr(address, "ipv4_mapped", None)
    return address.is_loopback or (mapped is not None and mapped.is_loopback)


def _b64(part):
    if not part or len(part) % 4 == 1 or part.strip(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"):
        raise ValueError
    return base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))


def _token_for(token, identifier):
    """Whether token is a compact JWS with an RS256, ES256 or EdDSA header
    whose sub is identifier. The signature is licence_check's to verify."""
    if not isinstance(token, str):
        return False
    parts = token.split(".")
    if len(parts) != 3:
        return False
    try:
        header, payload = (json.loads(_b64(p)) for p in parts[:2])
        _b64(parts[2])
    except (ValueError, binascii.Error):
        return False
    return (isinstance(header, dict) and header.get("alg") in ("RS256", "ES256", "EdDSA")
            and isinstance(payload, dict) and payload.get("sub") == identifier)


def _retry_after(value):
    if value is None:
        return None
    value = value.strip()
    if value.isdigit():
        return int(value)
    try:
        when = email.utils.parsedate_to_datetime(value)
    except (TypeError, ValueError, IndexError):
        return None
    if when is None or when.tzinfo is None:
        return None
    return max(0, int(when.timestamp() - time.time()))


def _shown(text):
    """The server's words as they may be shown: printable ASCII, the rest \\xNN."""
    out = "".join(c if " " <= c <= "~" and c != "\\" else "\\x%02x" % ord(c) if ord(c) < 256
                  else "\\u%04x" % ord(c) if ord(c) < 0x10000 else "\\U%08x" % ord(c)
                  for c in text[:200])
    return out + ("..." if len(text) > 200 else "")


class _Deadline:
    """Shuts down every socket of the exchange when its time is up, whatever
    phase it is in (connecting, a proxy's tunnel, TLS, reading)."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.end = time.monotonic() + seconds
        self.expired = False
        self._fds = []
        self._lock = threading.Lock()
        self._timer = threading.Timer(seconds, self._expire)
        self._timer.daemon = True
        self._timer.start()

    def left(self):
        return max(0.001, self.end - time.monotonic())

    def watch(self, sock):
        # A duplicate of the descriptor: TLS takes the socket object over, but a
        # shutdown through any descriptor of it ends the connection.
        with self._lock:
            if self.expired:
                sock.shutdown(socket.SHUT_RDWR)
            self._fds.append(os.dup(sock.fileno()))

    def _expire(self):
        with self._lock:
            self.expired = True
            for fd in self._fds:
                try:
                    socket.socket(fileno=os.dup(fd)).shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._timer.cancel()
        with self._lock:
            for fd in self._fds:
                os.close(fd)
            self._fds = []


def _connection(cls, deadline):
    def make(host, timeout=None, **kw):
        conn = cls(host, timeout=deadline.left() + 1, **kw)

        def create(address, timeout=None, source_address=None):
            sock = socket.create_connection(address, deadline.left(), source_address)
            # Once connected, the socket's own timeout only backs the deadline up.
            sock.settimeout(deadline.left() + 1)
            deadline.watch(sock)
            return sock

        conn._create_connection = create
        return conn
    return make


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    # A redirect would take the licence key elsewhere: it is the server's reply.
    def redirect_request(self, req, fp, code, msg, headers, newurl):
        return None


def _request(server, method, path, body, headers, cafile, timeout, plain_http, running=None):
    """running: a list that holds the exchange's _Deadline while it runs, for
    another thread to cut it short."""
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not timeout > 0:
        raise ValueError("timeout: a number of seconds above 0")
    url = urllib.parse.urlsplit(server)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise ValueError("server: not an http:// or https:// URL: %r" % server)
    if url.scheme == "http" and not plain_http and not _is_loopback(url.hostname):
        raise ValueError("server: http:// would send the licence key in the clear to %s: use "
                         "https://, or plain_http=True where a private network or a proxy of "
                         "your own carries it" % _shown(url.hostname))
    target = urllib.parse.urlunsplit((url.scheme, url.netloc, url.path.rstrip("/") + path, "", ""))
    deadline = _Deadline(timeout)
    if running is not None:
        running.append(deadline)
    context = ssl.create_default_context(cafile=cafile)

    class Http(urllib.request.HTTPHandler):
        def http_open(self, req):
            return self.do_open(_connection(http.client.HTTPConnection, deadline), req)

    class Https(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(_connection(http.client.HTTPSConnection, deadline), req,
                                context=context)

    handlers = [Http(), Https(), _NoRedirect()]
    if url.scheme == "http" and _is_loopback(url.hostname):
        # Plain HTTP to this machine goes straight there: a proxy would read the key.
        handlers.append(urllib.request.ProxyHandler({}))
    opener = urllib.request.build_opener(*handlers)
    request = urllib.request.Request(target, data=body, headers=headers, method=method)
    try:
        try:
            reply = opener.open(request, timeout=deadline.left())
        except urllib.error.HTTPError as e:
            reply = e
        try:
            status = reply.code
            retry = reply.headers.get("Retry-After") if reply.headers else None
            data = reply.read(_MAX_REPLY + 1) if reply.fp is not None else b""
        finally:
            reply.close()
        if deadline.expired:  # a reply without a length, cut short
            raise TimeoutError("%s: no complete reply within %g s" % (server, timeout))
    except (OSError, http.client.HTTPException) as e:
        reason = e.reason if isinstance(e, urllib.error.URLError) else e
        if deadline.expired or isinstance(reason, (TimeoutError, socket.timeout)):
            raise TimeoutError("%s: no complete reply within %g s" % (server, timeout)) from e
        if isinstance(reason, ssl.SSLCertVerificationError):
            raise OSError("%s: its certificate cannot be verified: %s (cafile names the CAs "
                          "to trust)" % (server, reason.verify_message)) from e
        if isinstance(e, http.client.HTTPException):
            raise OSError("%s: its reply is not HTTP: %s" % (server, e)) from e
        raise OSError("%s: %s" % (server, reason)) from e
    finally:
        deadline.close()
        if running is not None:
            running.remove(deadline)
    if len(data) > _MAX_REPLY:
        raise ActivationError("the server's reply is over 64 KiB", 502)
    try:
        decoded = json.loads(data) if data else None
    except ValueError:
        decoded = None
    if status not in (200, 201, 204):
        words = decoded.get("error") if isinstance(decoded, dict) else None
        later = status in (429, 503, 409)
        raise ActivationError(_shown(words) if isinstance(words, str) else "refused", status,
                              _retry_after(retry) if later else None)
    return decoded


def activate(server, licence=None, *, interface=None, app=None, cafile=None, timeout=10,
             plain_http=False):
    """Takes a seat of the licence (its key; None reads QZ_LICENCE_KEY) for this
    machine, or for app on it, and returns the token the server signed: a
    licence that licence_check and any JWT library read. Renewing an active
    machine's seat returns a fresh one. timeout bounds the whole exchange;
    http:// goes only to a loopback address unless plain_http is true (else
    ValueError). Raises ActivationError (with .code and .retry_after) when the
    server refuses or its reply is not a licence for this machine,
    NoInterfaceError when this machine has no interface to send, TimeoutError
    or another OSError when the server cannot be reached."""
    identifier = _machine(interface, app)
    key = _licence_key(licence)
    reply = _request(server, "POST", "/v1/activations",
                     json.dumps({"licence": key, "machine": identifier}).encode(),
                     {"Content-Type": "application/json"}, cafile, timeout, plain_http)
    if not isinstance(reply, dict) or not _token_for(reply.get("token"), identifier):
        raise ActivationError("the server's reply is not a licence for this machine", 502)
    return reply["token"]


def deactivate(server, licence=None, *, interface=None, app=None, cafile=None, timeout=10,
               plain_http=False):
    """Frees this machine's seat of the licence (or app's on it). Raises as
    activate does; ActivationError with code 404 when it held none."""
    identifier = _machine(interface, app)
    key = _licence_key(licence)
    _request(server, "DELETE", "/v1/activations/" + identifier, None,
             {"Authorization": "Bearer " + key}, cafile, timeout, plain_http)


def _claims(token):
    """A token's payload, its signature unchecked (a lease's jti and exp)."""
    return json.loads(_b64(token.split(".")[1]))


class Lease:
    """A lease of a floating licence, from qz.lease: .token (the current one, a
    licence for licence_check whose exp is the lease's end), .valid (that exp
    lies ahead), .id, and .lost (None, or why the lease was lost: the server
    refused a heartbeat, or could not be reached, or answered only 429 or 5xx,
    until the lease's end). A thread sends a heartbeat at each third of the
    lease; close() (or leaving the with block) stops it, cutting short a
    heartbeat still waiting on the network, and returns the lease within
    timeout."""

    def __init__(self, server, key, identifier, cafile, timeout, plain_http, borrow_hours):
        self._server, self._key, self._identifier = server, key, identifier
        self._options = (cafile, timeout, plain_http)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._running = []
        self.lost = None
        body = {"licence": key, "machine": identifier}
        if borrow_hours is not None:
            body["borrow_hours"] = borrow_hours
        self._take(_request(server, "POST", "/v1/leases", json.dumps(body).encode(),
                            {"Content-Type": "application/json"}, *self._options))
        self._thread = threading.Thread(target=self._beat, name="qz-lease", daemon=True)
        self._thread.start()

    def _take(self, reply):
        if (not isinstance(reply, dict) or not _token_for(reply.get("token"), self._identifier)
                or not isinstance(reply.get("lease"), str)
                or _claims(reply["token"]).get("jti") != reply["lease"]):
            raise ActivationError("the server's reply is not a lease for this machine", 502)
        claims = _claims(reply["token"])
        with self._lock:
            self._token, self.id = reply["token"], reply["lease"]
            self._exp = claims.get("exp", 0)
            self._period = max(1, (self._exp - claims.get("iat", self._exp)) / 3)

    @property
    def token(self):
        with self._lock:
            return self._token

    @property
    def valid(self):
        with self._lock:
            return time.time() < self._exp

    def _beat(self):
        while not self._stop.wait(self._period):
            try:
                self._take(_request(self._server, "POST", "/v1/leases/" + self.id, None,
                                    {"Authorization": "Bearer " + self._key}, *self._options,
                                    running=self._running))
            except (ActivationError, OSError) as e:
                if self._stop.is_set():
                    return
                why = "%s (HTTP %d)" % (e, e.code) if isinstance(e, ActivationError) else str(e)
                # A server, or a proxy in front of it, that cannot answer now
                # (429, 5xx) is as one that cannot be reached; a refusal loses it.
                if isinstance(e, ActivationError) and e.code != 429 and e.code < 500:
                    self.lost = why
                    return
                if time.time() >= self._exp:
                    self.lost = "the server was unreachable until the lease ended: %s" % why
                    return

    def close(self):
        """Stops the heartbeats and returns the lease (once)."""
        if self._stop.is_set():
            return
        self._stop.set()
        for deadline in list(self._running):
            deadline._expire()
        self._thread.join()
        if self.lost is None:
            try:
                _request(self._server, "DELETE", "/v1/leases/" + self.id, None,
                         {"Authorization": "Bearer " + self._key}, *self._options)
            except (ActivationError, OSError):
                pass  # it ends by itself at its end

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def lease(server, licence=None, *, interface=None, app=None, cafile=None, timeout=10,
          plain_http=False, borrow_hours=None):
    """Checks out a lease of a floating licence (its key; None reads
    QZ_LICENCE_KEY) for this machine, or for app on it, and returns a Lease
    that keeps it with heartbeats until it is closed: `with qz.lease(...) as l:`
    uses l.token and l.valid. One machine holds one lease: asking again gives
    the same. borrow_hours borrows it for that long without heartbeats, where
    the licence allows. Raises as activate does: ActivationError with code 409
    (and retry_after, the earliest lease's end) when none is free."""
    identifier = _machine(interface, app)
    key = _licence_key(licence)
    return Lease(server, key, identifier, cafile, timeout, plain_http, borrow_hours)
