import { describe, expect, it } from 'vitest';
import { accountBase, pathAfterSwitch, toMember, toUser } from './account';
import { normaliseComputerAddress } from './runMode';

describe('pathAfterSwitch', () => {
  it.each([
    ['/tasks/123', '?x=1', '', '/tasks'],
    ['/tasks/1', '?x=1', '#h', '/tasks'],
    ['/settings', '?tab=cloud', '', '/settings?tab=cloud'],
    ['/login', '', '', '/login'],
    ['/dashboard', '', '', '/'],
    ['/passports', '', '', '/'],
    ['/drives/d1', '', '', '/drives'],
  ])('%s%s%s -> %s', (p, q, h, want) => {
    expect(pathAfterSwitch(p, q, h)).toBe(want);
  });
});

describe('records of the account service', () => {
  it('toUser joins the names, else takes the username', () => {
    expect(toUser({ id: 'u1', firstName: 'Ada', lastName: ' ', username: 'ada', email: 'a@x' }).name).toBe('Ada');
    expect(toUser({ id: 'u1', username: 'ada' })).toMatchObject({ name: 'ada', avatar: '', role: 'member' });
  });

  it('toMember reads the nested person first and drops members without an id', () => {
    expect(toMember({ id: 'm1', user: { user_id: 'u7', first_name: 'Grace', email: 'g@x' } })).toEqual({
      userId: 'u7',
      displayName: 'Grace',
      email: 'g@x',
      profilePictureUrl: undefined,
    });
    expect(toMember({ email: 'nobody@x' })).toBeNull();
    expect(toMember({ userId: 'u9' })!.displayName).toBe('u9');
  });

  it('accountBase picks the service by path', () => {
    expect(accountBase('/api/v1/org-wallet/me/status')).toBe('http://localhost:8081');
    expect(accountBase('/api/v1/devices/x')).toBe('http://localhost:8082');
    expect(accountBase('/api/v1/users/me')).toBe('http://localhost:8080');
  });
});

describe('normaliseComputerAddress', () => {
  it.each([
    ['  192.168.1.20  ', 'https://192.168.1.20:8110'],
    ['10.0.0.5:9000/', 'https://10.0.0.5:9000'],
    ['https://10.0.0.5', 'https://10.0.0.5:8110'],
    ['your-mac.local', 'https://your-mac.local:8110'],
    // Plain http only to this device itself.
    ['http://10.0.0.5:8110', ''],
    ['http://your-mac.local', ''],
    ['127.0.0.1', 'http://127.0.0.1:8110'],
    ['http://localhost:9000/', 'http://localhost:9000'],
    ['', ''],
  ])('%j -> %j', (input, want) => {
    expect(normaliseComputerAddress(input)).toBe(want);
  });
});
