import { describe, expect, it } from 'vitest';
import { DrivesAnswer, FleetAnswer } from './answers';
import { checkAnswer } from './schema';

describe('answer schemas', () => {
  it('a computer read under the wrong names is reported, the real names pass', () => {
    const real = { computers: [{ ID: 'c1', Status: 'active', name: 'quiet-otter', kind: 'local', agent_name: null }] };
    expect(checkAnswer(FleetAnswer, real, 'GET /fleet')).toEqual([]);
    expect(checkAnswer(FleetAnswer, { computers: [{ id: 'c1', status: 'active', name: 'x', kind: 'local' }] }, 'GET /fleet')).toEqual([
      'GET /fleet.computers[0].ID: missing',
      'GET /fleet.computers[0].Status: missing',
    ]);
  });
  it('a drive without its size in bytes is reported', () => {
    const drive = { ID: 'd1', Name: 'Notes', Scratch: false, share_kind: '', work_branch: '', locked: false, host_path: '/x' };
    expect(checkAnswer(DrivesAnswer, { drives: [{ ...drive, size_bytes: 12 }] }, 'GET /drives')).toEqual([]);
    expect(checkAnswer(DrivesAnswer, { drives: [{ ...drive, size: 12 }] }, 'GET /drives')).toEqual(['GET /drives.drives[0].size_bytes: missing']);
    expect(checkAnswer(DrivesAnswer, { drives: 'none' }, 'GET /drives')).toEqual(['GET /drives.drives: a list expected']);
  });
});
