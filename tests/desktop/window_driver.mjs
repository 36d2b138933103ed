// What the tests that drive fenwy's window through WebKit's WebDriver share:
// the processes of a group, and opening the window's session.
import fs from 'node:fs';
import http from 'node:http';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The processes of a process group, by /proc (no ps needed).
export function groupMembers(pgid) {
  const pids = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') pids.push(Number(d));
    } catch {
      // ended meanwhile
    }
  }
  return pids;
}

// Whether a member of the group runs the script (its path among the
// arguments, as the interpreter of a "#!" script is given it).
function runsScript(pgid, script) {
  return groupMembers(pgid).some((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').split('\0').includes(script);
    } catch {
      return false;
    }
  });
}

// A JSON POST that waits for its answer however long the peer takes: fetch
// gives up on a silent peer after five minutes and says only "fetch failed".
function postJSON(url, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers: { 'Content-Type': 'application/json' } }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => {
        text += d;
      });
      res.on('end', () => {
        try {
          resolve(JSON.parse(text));
        } catch (err) {
          reject(new Error(`${url} answered ${res.statusCode} ${text}: ${err.message}`));
        }
      });
    });
    req.on('error', reject);
    req.end(JSON.stringify(body));
  });
}

// Asks the driver (started as `driver`, whose output is driver.text()) at
// `wd` for a session whose browser is `script args...`, and answers the
// driver's reply, or { stopped } or { inspector } when the wait ended
// without a window.
//
// The driver waits for its browser for as long as it is asked to, even once
// the script it started has ended without a window (a fixed port taken, a
// set-up step that failed): so the script's end, its own "run: ..." line,
// fenwy's word that its inspector's port was taken, or `ms` without a window
// ends the wait as well.
export async function openSession(driver, wd, script, args, ms) {
  let opening = true;
  const end = Date.now() + ms;
  const watched = (async () => {
    let seen = false;
    while (opening) {
      const text = driver.text();
      const taken = text.match(/^.*Failed to start remote inspector server.*$/m)?.[0];
      if (taken) return { inspector: taken };
      const said = text.match(/^run: .*$/m)?.[0];
      if (said) return { stopped: said };
      if (runsScript(driver.child.pid, script)) seen = true;
      else if (seen) return { stopped: 'the script ended without a window' };
      if (Date.now() > end) return { stopped: `no window within ${ms} ms` };
      await sleep(250);
    }
    return null;
  })();
  try {
    return await Promise.race([
      postJSON(`${wd}/session`, { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: script, args } } } }),
      watched,
    ]);
  } finally {
    opening = false;
  }
}
