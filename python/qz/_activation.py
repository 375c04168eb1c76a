"""Online activation: a seat of a licence for this machine from a qz-server,
over the standard library's HTTP client (HTTPS verified against the system's
CAs or cafile, the host name included)."""
import http.client
import json
import ssl
import urllib.parse


class ActivationError(Exception):
    """The server refused: .code is its HTTP status, the message its words;
    .retry_after the seconds its Retry-After header asks to wait (429, 503),
    else None."""

    def __init__(self, message, code, retry_after=None):
        super().__init__(message)
        self.code = code
        self.retry_after = retry_after


def _machine(interface, app):
    from . import _qz

    # This machine's record by the interface rule, or that of the interface named.
    identifier = _qz.machine_id(_qz.machine_record(interface))
    if app is not None:
        identifier = _qz.app_id(app, identifier)
    return identifier


def _request(server, method, path, body, headers, cafile, timeout):
    url = urllib.parse.urlsplit(server)
    if url.scheme not in ("http", "https") or not url.hostname:
        raise ValueError("server: not an http:// or https:// URL: %r" % server)
    if url.scheme == "https":
        context = ssl.create_default_context(cafile=cafile)
        conn = http.client.HTTPSConnection(url.hostname, url.port, timeout=timeout, context=context)
    else:
        conn = http.client.HTTPConnection(url.hostname, url.port, timeout=timeout)
    try:
        conn.request(method, url.path.rstrip("/") + path, body=body, headers=headers)
        reply = conn.getresponse()
        data = reply.read()
    except http.client.HTTPException as e:
        raise OSError("%s: %s" % (server, e)) from e
    finally:
        conn.close()
    try:
        decoded = json.loads(data) if data else None
    except ValueError:
        decoded = None
    if reply.status not in (200, 201, 204):
        words = decoded.get("error") if isinstance(decoded, dict) else None
        wait = reply.getheader("Retry-After", "")
        raise ActivationError(words if isinstance(words, str) else "refused", reply.status,
                              int(wait) if wait.isdigit() else None)
    return decoded


def activate(server, licence, *, interface=None, app=None, cafile=None, timeout=10):
    """Takes a seat of the licence (its key) for this machine, or for app on it,
    and returns the token the server signed: a licence that licence_check and
    any JWT library read. Renewing an active machine's seat returns a fresh one.
    Raises ActivationError (with .code) when the server refuses, OSError when it
    cannot be reached."""
    identifier = _machine(interface, app)
    reply = _request(server, "POST", "/v1/activations",
                     json.dumps({"licence": licence, "machine": identifier}),
                     {"Content-Type": "application/json"}, cafile, timeout)
    if not isinstance(reply, dict) or not isinstance(reply.get("token"), str):
        raise ActivationError("the server's reply is not an activation", 502)
    return reply["token"]


def deactivate(server, licence, *, interface=None, app=None, cafile=None, timeout=10):
    """Frees this machine's seat of the licence (or app's on it). Raises as
    activate does; ActivationError with code 404 when it held none."""
    identifier = _machine(interface, app)
    _request(server, "DELETE", "/v1/activations/" + identifier, None,
             {"Authorization": "Bearer " + licence}, cafile, timeout)
