import { describe, expect, it } from 'vitest';
import { managerDrafts } from './ManagerSetupDialog';

// A draw that names its turn, so each test can tell which draw it sees.
const counting = () => {
  let n = 0;
  return () => `Draw${++n}`;
};

describe('the Manager setup draft', () => {
  it('keeps what the person typed however often the dialog asks for it again', () => {
    const d = managerDrafts(counting());
    expect(d.of('alpha')).toEqual({ drawn: 'Draw1', name: 'Draw1' });
    d.type('alpha', '  Orla ');
    // A remounted dialog, or one drawn again after the agents were read anew,
    // starts from the draft: the typed name and the face it came with.
    for (let i = 0; i < 3; i++) expect(d.of('alpha')).toEqual({ drawn: 'Draw1', name: '  Orla ' });
    // Emptied by the person stays empty (the face falls back to the draw).
    d.type('alpha', '');
    expect(d.of('alpha')).toEqual({ drawn: 'Draw1', name: '' });
  });

  it('gives each organisation its own draft, replaced only by the shuffle or a made Manager', () => {
    const d = managerDrafts(counting());
    d.type('alpha', 'Orla');
    expect(d.of('beta')).toEqual({ drawn: 'Draw2', name: 'Draw2' });
    expect(d.of('alpha').name).toBe('Orla');
    // The shuffle is the person's own: a new face and its name.
    expect(d.shuffle('beta')).toEqual({ drawn: 'Draw3', name: 'Draw3' });
    expect(d.of('beta')).toEqual({ drawn: 'Draw3', name: 'Draw3' });
    // Once the Manager is made, a later dialog there starts afresh.
    d.done('alpha');
    expect(d.of('alpha')).toEqual({ drawn: 'Draw4', name: 'Draw4' });
  });
});
