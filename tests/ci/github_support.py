"""Event payloads and PyGithub clients for the CI tests."""
import json
import warnings
from pathlib import Path

from github import Github

EVENTS = Path(__file__).parent / "events"
# The payloads name the public API; tests point them at the stand-in.
PUBLIC_API = "https://api.github.com"

OWNER, REPO, NUMBER = "my-org", "web.app", 7
TOKEN = "ghs_standin_token"


def event_payload(name, api_url=PUBLIC_API):
    """The event file `name` (without .json) with its API addresses on `api_url`."""
    text = (EVENTS / f"{name}.json").read_text(encoding="utf-8")
    return json.loads(text.replace(PUBLIC_API, api_url))


def write_event(tmp_path, name, api_url):
    path = tmp_path / f"{name}.json"
    path.write_text(json.dumps(event_payload(name, api_url), ensure_ascii=False), encoding="utf-8")
    return path


def client_for(server):
    """A PyGithub client on the stand-in that neither throttles nor retries."""
    with warnings.catch_warnings():
        # The bot authenticates the same way; PyGithub prefers its Auth objects.
        warnings.filterwarnings("ignore", "Argument login_or_token is deprecated", DeprecationWarning)
        return Github(
            login_or_token=TOKEN,
            base_url=server.url,
            seconds_between_requests=None,
            seconds_between_writes=None,
            retry=None,
        )


