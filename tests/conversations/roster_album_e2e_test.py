#!/usr/bin/env python3
"""A proposed team and the album of agents, on the real murvo-server: a local
server on SQLite and an api server on PostgreSQL, with the auth, model-router
and key-service stand-ins of scripts/test.

Usage: roster_album_e2e_test.py BINARY [unittest args].
"""
import datetime
import json
import os
import sys
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2e  # noqa: E402
from e2e import ISSUER, Session  # noqa: E402

BIN = None
KEY_TOKEN = "keys-internal-" + uuid.uuid4().hex[:8]


def ts(at):
    return at.astimezone(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S.%f+00:00")


NOW = datetime.datetime.now(datetime.timezone.utc)


def ago(hours):
    return ts(NOW - datetime.timedelta(hours=hours))


class Case:
    """The cases, run by LocalCase (SQLite) and PostgresCase."""

    pg = False

    def setUp(self):
        self.auth = Session("MURVO_TEST_AUTH_URL")
        self.router = Session("MURVO_TEST_ROUTER_URL")
        self.keys = Session("MURVO_TEST_KEYSERVICE_URL", {"internal_token": KEY_TOKEN})
        mode = "api" if self.pg else "local"
        pg_url = e2e.pg_schema_url(self, "album_it_") if self.pg else None
        self.srv = e2e.Server(BIN, mode, {"AUTH_JWKS_URL": self.auth.base + "/.well-known/jwks.json",
                                          "AUTH_ISSUER": ISSUER, "SMART_ROUTER_URL": self.router.base,
                                          "QUENDEL_BASE_URL": self.keys.base, "QUENDEL_INTERNAL_TOKEN": KEY_TOKEN},
                                pg_url)
        self.addCleanup(self.srv.stop)
        self.token = self.auth.control("POST", "/mint", {"org_id": "org-a", "sub": "user-a"})["token"]
        self.other = self.auth.control("POST", "/mint", {"org_id": "org-b", "sub": "user-b"})["token"]

    def call(self, method, path, body=None, token=None, raw=None):
        return self.srv.request(method, "/api/v1" + path, token or self.token, body=body, raw=raw)

    def agent(self, name, role, description="", org="org-a"):
        aid = "agent-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO agents (id, org_id, name, role, model, description, status, created_at, "
                         "updated_at) VALUES (?, ?, ?, ?, 'auto', ?, 'active', ?, ?)",
                         (aid, org, name, role, description, ago(5), ago(5)))
        return aid

    def task_with_run(self, task, run, status, pause_reason="", agent=None):
        self.srv.execute("INSERT INTO tasks (id, org_id, project_id, title, brief, status, created_by, scratch, "
                         "created_at, updated_at) VALUES (?, 'org-a', '', ?, 'b', 'in_progress', 'user-a', ?, ?, ?)",
                         (task, task, False, ago(4), ago(4)))
        self.srv.execute("INSERT INTO runs (id, task_id, plan_id, status, ceiling, spent, pause_reason, created_at, "
                         "updated_at) VALUES (?, ?, 'plan', ?, 0, 0, ?, ?, ?)",
                         (run, task, status, pause_reason, ago(4), ago(4)))
        if agent:
            self.srv.execute("INSERT INTO task_agents (task_id, agent_id, role, reused, created_at) "
                             "VALUES (?, ?, 'researcher', ?, ?)", (task, agent, False, ago(4)))

    def step_run(self, sid, run, computer, status, tokens_in, tokens_out):
        self.srv.execute("INSERT INTO step_runs (id, run_id, step_id, status, computer_id, tokens_in, tokens_out, "
                         "created_at, updated_at) VALUES (?, ?, 'step', ?, ?, ?, ?, ?, ?)",
                         (sid, run, status, computer, tokens_in, tokens_out, ago(3), ago(3)))

    def computer(self, cid, agent):
        # Terminated: the local server leaves rows alone that hold no container.
        self.srv.execute("INSERT INTO computers (id, org_id, class, provider, external_id, status, agent_id, "
                         "created_at, updated_at) VALUES (?, 'org-a', 'base', 'podman', '', 'terminated', ?, ?, ?)",
                         (cid, agent, ago(3), ago(3)))

    def collectible(self, agent, name, seen_hours, tokens, tasks, memorial=False, badges=(False, False, False),
                    org="org-a"):
        cid = "card-" + uuid.uuid4().hex[:8]
        self.srv.execute("INSERT INTO collectibles (id, org_id, agent_id, name, role, portrait_seed, tokens, tasks, "
                         "epitaph, cause, memorial, generation, shipped, asked, burned_cap, first_seen, last_seen, "
                         "created_at, updated_at) VALUES (?, ?, ?, ?, 'writer', 'seed', ?, ?, '', '', ?, 1, ?, ?, ?, "
                         "?, ?, ?, ?)",
                         (cid, org, agent, name, tokens, tasks, memorial, *badges, ago(6), ago(seen_hours), ago(6),
                          ago(6)))
        return cid

    def card(self, type_, refs_text, org="org-a"):
        self.srv.execute("INSERT INTO chat_cards (id, org_id, user_id, message_id, schema_version, type, status, "
                         "content_version, content, entity_refs, parent_card_id, created_at, updated_at) "
                         "VALUES (?, ?, 'user-a', 'msg', 1, ?, 'draft', 1, '{}', ?, '', ?, ?)",
                         ("card-" + uuid.uuid4().hex[:10], org, type_, refs_text, ago(1), ago(1)))

    # Roster recommendation ------------------------------------------------

    def team(self, agents):
        return {"content": "```json\n" + json.dumps({"name": "Release Crew", "mission": "Ship the notes.",
                                                     "agents": agents, "rationale": "Two hands."}) + "\n```"}

    def test_recommended_team(self):
        ada = self.agent("Ada", "researcher", "Reads papers.")
        bo = self.agent("Bo", "copywriter")
        for slug in ("notes", "arxiv"):
            sid = "skill-" + slug
            self.srv.execute("INSERT INTO skills (id, org_id, slug, name, builtin, enabled, scan_score, "
                             "has_executable_scripts, created_at, updated_at) VALUES (?, 'org-a', ?, ?, ?, ?, 0, ?, ?, ?)",
                             (sid, "it-" + slug, slug, False, True, False, ago(5), ago(5)))
            self.srv.execute("INSERT INTO agent_skills (agent_id, skill_id, created_at) VALUES (?, ?, ?)",
                             (ada, sid, ago(5)))
        self.task_with_run("task-busy", "run-busy", "paused", agent=ada)

        # Bad input: nothing asked of the model.
        for kw in ({"raw": b"{"}, {"body": {"brief": 5}}, {"body": {"brief": "  "}}):
            status, out = self.call("POST", "/roster/recommend", **kw)
            self.assertEqual(status, 400, (kw, out))
        self.assertEqual(self.router.requests("/chat/completions"), [])

        self.router.control("POST", "/script", {"replies": [self.team([
            {"name": "Quill", "role": " Copywriter ", "description": "Writes.", "model": "", "computer_class": "BASE"},
            {"name": "", "role": "researcher", "description": "Digs.", "model": "m-2", "computer_class": "gpu"},
            {"name": "Pixel", "role": "frontend", "description": "Draws.", "model": "auto", "computer_class": "base"},
        ])]})
        status, out = self.call("POST", "/roster/recommend", {"brief": "  Write release notes.  "})
        self.assertEqual(status, 200, out)
        self.assertEqual((out["name"], out["mission"], out["rationale"]), ("Release Crew", "Ship the notes.",
                                                                          "Two hands."))
        got = [{k: m.get(k) for k in ("role", "model", "computer_class", "covered_by", "covered_by_id",
                                       "covered_busy")} for m in out["agents"]]
        self.assertEqual(got, [
            {"role": "copywriter", "model": "auto", "computer_class": "base", "covered_by": "Bo", "covered_by_id": bo,
             "covered_busy": None},
            {"role": "researcher", "model": "m-2", "computer_class": "heavy", "covered_by": None,
             "covered_by_id": None, "covered_busy": "Ada"},
            {"role": "frontend", "model": "auto", "computer_class": "desktop", "covered_by": None,
             "covered_by_id": None, "covered_busy": None},
        ])
        self.assertEqual([m["name"] for m in out["agents"]][2], "Pixel")

        asked = self.router.requests("/chat/completions")
        self.assertEqual(len(asked), 1)
        system, user = asked[0]["body"]["messages"]
        self.assertEqual(user, {"role": "user", "content": "Write release notes."})
        self.assertTrue(system["content"].startswith("You propose a small team of AI agents for a piece of work."))
        lines = system["content"].splitlines()
        self.assertIn("- Ada (researcher, busy on other work): Reads papers. — carries arxiv, notes", lines)
        self.assertIn("- Bo (copywriter, free)", lines)
        ledger = self.keys.control("GET", "/keys")
        self.assertEqual(ledger["live"], [])
        self.assertEqual([(k["name"], k["userId"], k["orgId"]) for k in ledger["revoked"]],
                         [("murvo-plan-roster-recommend", "user-a", "org-a")])
        self.assertEqual(asked[0]["headers"]["authorization"], "Bearer " + ledger["revoked"][0]["key"])

        # A proposal the model got wrong is a bad gateway (the error layer
        # words it for the person; the reason is in the server's log).
        for reply, text in (
                (self.team([{"name": "A", "role": "copywriter", "budget": 5}]),
                 'roster recommendation: malformed proposal: strict parse error: unknown field \\"budget\\"'),
                (self.team([]), "roster recommendation: proposal contains no agents")):
            self.router.control("POST", "/script", {"replies": [reply]})
            status, out = self.call("POST", "/roster/recommend", {"brief": "Notes."})
            self.assertEqual((status, out["error"]), (502, "A service Murvo depends on didn't respond. Try again "
                                                           "shortly."))
            self.assertIn(text, self.srv.log())
        self.assertEqual(self.keys.control("GET", "/keys")["live"], [])

    # Album ---------------------------------------------------------------

    def test_album(self):
        ada = self.agent("Ada", "researcher")
        bo = self.agent("Bo", "writer")
        self.computer("comp-a", ada)
        self.computer("comp-g", "agent-gone")
        self.task_with_run("task-1", "run-1", "completed")
        # Ada works in a run paused at its ceiling: busy, and it burned a cap.
        self.task_with_run("task-2", "run-2", "paused", "ceiling", agent=ada)
        self.step_run("sr-1", "run-1", "comp-a", "completed", 100, 50)
        self.step_run("sr-2", "run-2", "comp-a", "paused", 10, 5)
        self.step_run("sr-3", "run-1", "comp-g", "completed", 1000, 0)
        self.srv.execute("INSERT INTO asks (id, step_run_id, question, kind, status, created_at) "
                         "VALUES ('ask-1', 'sr-2', 'Which colour', 'question', 'open', ?)", (ago(2),))
        self.collectible(ada, "Ada", 1, 1, 9)
        self.collectible(bo, "Bo", 2, 7, 3, badges=(True, True, True))
        self.collectible("agent-gone", "Old", 3, 5, 5, memorial=True, badges=(False, True, True))
        self.collectible("agent-b", "Elsewhere", 0, 1, 1, org="org-b")
        for type_, refs in (("task_draft", '{"task_id": "task-1"}'), ("task_stage", '{"task_id": "task-1"}'),
                            ("task_stage", '{"task_id": "task-2"}'), ("plan_review", '{"task_id": "task-3"}'),
                            ("task_draft", '{"task_id": ""}'), ("task_draft", "{}"), ("task_draft", "not json")):
            self.card(type_, refs)
        self.card("task_draft", '{"task_id": "task-9"}', org="org-b")
        for i, (org, tin, tout) in enumerate((("org-a", 10, 20), ("org-a", 3, 4), ("org-b", 1000, 1000))):
            self.srv.execute("INSERT INTO manager_messages (id, org_id, user_id, role, text, result_json, tokens_in, "
                             "tokens_out, created_at) VALUES (?, ?, 'user-a', 'assistant', 'hi', '', ?, ?, ?)",
                             (f"mm-{i}", org, tin, tout, ago(1)))

        status, out = self.call("GET", "/album")
        self.assertEqual(status, 200, out)
        self.assertEqual(sorted(out), ["collectibles", "idle", "manager_tasks", "manager_tokens"])
        cards = out["collectibles"]
        self.assertEqual([c["Name"] for c in cards], ["Ada", "Bo", "Old"])
        self.assertEqual(list(cards[0]), ["ID", "OrgID", "AgentID", "Name", "Role", "PortraitSeed", "Tokens", "Tasks",
                                          "Epitaph", "Cause", "Memorial", "Generation", "Shipped", "Asked",
                                          "BurnedCap", "FirstSeen", "LastSeen", "CreatedAt", "UpdatedAt"])
        figures = [(c["Tokens"], c["Tasks"], c["Shipped"], c["Asked"], c["BurnedCap"]) for c in cards]
        self.assertEqual(figures, [
            (165, 2, True, True, True),    # live figures and badges
            (7, 3, False, False, False),   # no spend: stored figures; no badges: all false
            (1000, 1, False, True, True),  # retired: live spend, the badges it was retired with
        ])
        self.assertEqual(out["idle"], {ada: False, bo: True})
        self.assertEqual((out["manager_tasks"], out["manager_tokens"]), (2, 37))

        status, out = self.call("GET", "/album", token=self.other)
        self.assertEqual(status, 200, out)
        self.assertEqual([c["Name"] for c in out["collectibles"]], ["Elsewhere"])
        self.assertEqual((out["manager_tasks"], out["manager_tokens"], out["idle"]), (1, 2000, {}))


class LocalCase(Case, unittest.TestCase):
    pg = False


class PostgresCase(Case, unittest.TestCase):
    pg = True


if __name__ == "__main__":
    BIN = sys.argv.pop(1)
    unittest.main()
