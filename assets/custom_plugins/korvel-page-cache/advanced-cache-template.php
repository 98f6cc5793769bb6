<?php
/**
 * Korvel Page Cache drop-in.
 *
 * Copied to wp-content/advanced-cache.php on activation. WordPress loads it early, before the
 * database and the options, when WP_CACHE is true: it answers cached pages at once and stores
 * the pages WordPress renders. Its settings come from wp-content/wp-cache-config.php, which the
 * plugin rewrites whenever one of its options changes.
 *
 * This file stands alone: it must not need the plugin's folder, which can be removed while the
 * drop-in is still in place.
 *
 * @package Korvel_Page_Cache
 */

if ( ! defined( 'ABSPATH' ) ) {
	exit;
}

/**
 * The content folder this drop-in serves.
 *
 * @return string
 */
function wp_page_cache_content_dir() {
	return defined( 'WP_CONTENT_DIR' ) ? WP_CONTENT_DIR : __DIR__;
}

/**
 * The static configuration, or null when caching is off or not configured.
 *
 * @return array|null
 */
function wp_page_cache_config() {
	$file = wp_page_cache_content_dir() . '/wp-cache-config.php';
	if ( ! is_file( $file ) ) {
		return null;
	}
	$config = include $file;
	if ( ! is_array( $config ) || empty( $config['enabled'] ) ) {
		return null;
	}
	$defaults = array(
		'driver'         => 'redis',
		'ttl'            => 3600,
		'prefix'         => 'wp_page_',
		'redis_host'     => '127.0.0.1',
		'redis_port'     => 6379,
		'redis_pass'     => '',
		'redis_db'       => 0,
		'excluded_paths' => array(),
	);
	$config = array_merge( $defaults, $config );
	// The prefix becomes part of file names and of a Redis match pattern: letters, digits, "_"
	// and "-" only, whatever the file says.
	$config['prefix'] = preg_replace( '/[^A-Za-z0-9_-]/', '', (string) $config['prefix'] );
	if ( '' === $config['prefix'] ) {
		$config['prefix'] = 'wp_page_';
	}
	$config['driver']         = ( 'file' === $config['driver'] ) ? 'file' : 'redis';
	$config['ttl']            = (int) $config['ttl'];
	$config['redis_port']     = (int) $config['redis_port'];
	$config['redis_db']       = (int) $config['redis_db'];
	$config['redis_host']     = (string) $config['redis_host'];
	$config['redis_pass']     = (string) $config['redis_pass'];
	$config['excluded_paths'] = is_array( $config['excluded_paths'] ) ? $config['excluded_paths'] : array();
	return $config;
}

/**
 * The request URI split into its path and its query (the part after the first "?").
 *
 * @return array Path and query.
 */
function wp_page_cache_request_parts() {
	$uri   = isset( $_SERVER['REQUEST_URI'] ) ? (string) $_SERVER['REQUEST_URI'] : '/';
	$mark  = strpos( $uri, '?' );
	$path  = false === $mark ? $uri : substr( $uri, 0, $mark );
	$query = false === $mark ? '' : substr( $uri, $mark + 1 );
	return array( $path, $query );
}

/**
 * Whether this request may be answered from the cache and stored in it.
 *
 * @param array $config Static configuration.
 * @return bool
 */
function wp_page_cache_is_cacheable( $config ) {
	$method = isset( $_SERVER['REQUEST_METHOD'] ) ? strtoupper( (string) $_SERVER['REQUEST_METHOD'] ) : 'GET';
	if ( 'GET' !== $method && 'HEAD' !== $method ) {
		return false;
	}
	if ( 'cli' === PHP_SAPI ) {
		return false;
	}
	$uri = isset( $_SERVER['REQUEST_URI'] ) ? (string) $_SERVER['REQUEST_URI'] : '/';
	foreach ( array( '/wp-admin/', '/wp-login.php', 'wp-comments-post.php', '/wp-json/', 'xmlrpc.php' ) as $never ) {
		if ( false !== strpos( $uri, $never ) ) {
			return false;
		}
	}
	foreach ( $config['excluded_paths'] as $excluded ) {
		$excluded = (string) $excluded;
		if ( '' !== $excluded && false !== strpos( $uri, $excluded ) ) {
			return false;
		}
	}
	foreach ( array_keys( $_COOKIE ) as $name ) {
		$name = (string) $name;
		// wp-postpass_: the visitor has entered the password of a protected post, whose page must
		// not reach anyone else.
		if ( 0 === strpos( $name, 'wordpress_logged_in_' ) || 0 === strpos( $name, 'comment_author_' )
			|| 0 === strpos( $name, 'wp_woocommerce_session_' ) || 'woocommerce_items_in_cart' === $name
			|| 0 === strpos( $name, 'wp-postpass_' ) ) {
			return false;
		}
	}
	list( , $query ) = wp_page_cache_request_parts();
	if ( '' !== $query ) {
		$allowed = array( 'utm_source', 'utm_medium', 'utm_campaign', 'utm_term', 'utm_content', 'gclid', 'fbclid', 'age-verified' );
		$params  = array();
		parse_str( $query, $params );
		foreach ( array_keys( $params ) as $name ) {
			if ( ! in_array( (string) $name, $allowed, true ) ) {
				return false;
			}
		}
	}
	return true;
}

/**
 * The cache key: the prefix and the MD5 of host, path and the query with its parameters sorted.
 *
 * @param array $config Static configuration.
 * @return string
 */
function wp_page_cache_get_key( $config ) {
	$host             = isset( $_SERVER['HTTP_HOST'] ) ? (string) $_SERVER['HTTP_HOST'] : '';
	list( $path, $query ) = wp_page_cache_request_parts();
	$sorted           = '';
	if ( '' !== $query ) {
		$params = array();
		parse_str( $query, $params );
		ksort( $params );
		$sorted = http_build_query( $params );
	}
	return $config['prefix'] . md5( $host . $path . $sorted );
}

/**
 * Whether a Redis host names a unix socket (an absolute path) rather than a TCP host.
 *
 * @param string $host Configured host.
 * @return bool
 */
function wp_page_cache_is_socket_host( $host ) {
	return '' !== $host && '/' === $host[0];
}

/**
 * Runs one command through the PHP Redis extension.
 *
 * @param array $config Static configuration.
 * @param array $args   Command and arguments.
 * @return mixed The reply; null when the extension cannot be used.
 */
function wp_page_cache_redis_extension( $config, $args ) {
	if ( ! class_exists( 'Redis' ) ) {
		return null;
	}
	try {
		$redis = new Redis();
		$host  = $config['redis_host'];
		$ok    = wp_page_cache_is_socket_host( $host ) ? $redis->connect( $host, 0, 2.0 ) : $redis->connect( $host, $config['redis_port'], 2.0 );
		if ( ! $ok ) {
			return null;
		}
		if ( '' !== $config['redis_pass'] ) {
			$redis->auth( $config['redis_pass'] );
		}
		if ( $config['redis_db'] > 0 ) {
			$redis->select( $config['redis_db'] );
		}
		if ( 'GET' === $args[0] ) {
			$reply = $redis->get( $args[1] );
			$reply = false === $reply ? false : (string) $reply;
		} else {
			$reply = $redis->setex( $args[1], (int) $args[2], $args[3] ) ? 'OK' : false;
		}
		$redis->close();
		return array( 'reply' => $reply );
	} catch ( Exception $e ) {
		return null;
	}
}

/**
 * Reads one line of a Redis reply without its line end.
 *
 * @param resource $stream Connection.
 * @return string|false
 */
function wp_page_cache_redis_line( $stream ) {
	$line = fgets( $stream );
	if ( false === $line ) {
		return false;
	}
	return rtrim( $line, "\r\n" );
}

/**
 * Reads one reply: a bulk string (null when absent), a simple string or an integer as text;
 * anything else, and any read failure, is false.
 *
 * @param resource $stream Connection.
 * @return string|null|false
 */
function wp_page_cache_redis_reply( $stream ) {
	$line = wp_page_cache_redis_line( $stream );
	if ( false === $line || '' === $line ) {
		return false;
	}
	$type = $line[0];
	$rest = substr( $line, 1 );
	if ( '+' === $type || ':' === $type ) {
		return $rest;
	}
	if ( '$' !== $type ) {
		return false;
	}
	$length = (int) $rest;
	if ( $length < 0 ) {
		return null;
	}
	$data = '';
	$left = $length + 2;
	while ( $left > 0 ) {
		$chunk = fread( $stream, min( 8192, $left ) );
		if ( false === $chunk || '' === $chunk ) {
			return false;
		}
		$data .= $chunk;
		$left -= strlen( $chunk );
	}
	return substr( $data, 0, $length );
}

/**
 * The minimal Redis client over a socket: AUTH and SELECT when configured (their replies are
 * read and ignored), then the command as an array of bulk strings.
 *
 * @param array $config Static configuration.
 * @param array $args   Command and arguments.
 * @return string|null|false The reply, null for an absent key, false on failure.
 */
function wp_page_cache_redis_socket( $config, $args ) {
	$host    = $config['redis_host'];
	$address = wp_page_cache_is_socket_host( $host ) ? 'unix://' . $host
		: 'tcp://' . ( false !== strpos( $host, ':' ) ? '[' . $host . ']' : $host ) . ':' . $config['redis_port'];
	$errno   = 0;
	$errstr  = '';
	$stream  = @stream_socket_client( $address, $errno, $errstr, 2 );
	if ( false === $stream ) {
		return false;
	}
	stream_set_timeout( $stream, 2 );
	$encode = function ( $parts ) {
		$out = '*' . count( $parts ) . "\r\n";
		foreach ( $parts as $part ) {
			$part = (string) $part;
			$out .= '$' . strlen( $part ) . "\r\n" . $part . "\r\n";
		}
		return $out;
	};
	$send = function ( $bytes ) use ( $stream ) {
		$total = strlen( $bytes );
		for ( $done = 0; $done < $total; $done += $written ) {
			$written = fwrite( $stream, substr( $bytes, $done ) );
			if ( false === $written || 0 === $written ) {
				return false;
			}
		}
		return true;
	};
	$reply = false;
	if ( '' !== $config['redis_pass'] ) {
		if ( ! $send( $encode( array( 'AUTH', $config['redis_pass'] ) ) ) ) {
			fclose( $stream );
			return false;
		}
		wp_page_cache_redis_reply( $stream );
	}
	if ( $config['redis_db'] > 0 ) {
		if ( ! $send( $encode( array( 'SELECT', $config['redis_db'] ) ) ) ) {
			fclose( $stream );
			return false;
		}
		wp_page_cache_redis_reply( $stream );
	}
	if ( $send( $encode( $args ) ) ) {
		$reply = wp_page_cache_redis_reply( $stream );
	}
	fclose( $stream );
	return $reply;
}

/**
 * Runs a GET or SETEX: the extension first, the socket client when it is missing or fails.
 *
 * @param array $config Static configuration.
 * @param array $args   Command and arguments.
 * @return string|null|false
 */
function wp_page_cache_redis( $config, $args ) {
	$result = wp_page_cache_redis_extension( $config, $args );
	if ( is_array( $result ) ) {
		return $result['reply'];
	}
	return wp_page_cache_redis_socket( $config, $args );
}

/**
 * The file store's folder.
 *
 * @return string
 */
function wp_page_cache_file_dir() {
	return wp_page_cache_content_dir() . '/cache/wp-page-cache';
}

/**
 * A stored page, or false when there is none (a failed read counts as none).
 *
 * @param string $key    Cache key.
 * @param array  $config Static configuration.
 * @return string|false
 */
function wp_page_cache_get( $key, $config ) {
	if ( 'file' === $config['driver'] ) {
		$file  = wp_page_cache_file_dir() . '/' . $key . '.html';
		$mtime = @filemtime( $file );
		if ( false === $mtime ) {
			return false;
		}
		if ( time() - $mtime >= $config['ttl'] ) {
			@unlink( $file );
			return false;
		}
		$page = @file_get_contents( $file );
		return ( false === $page ) ? false : $page;
	}
	$page = wp_page_cache_redis( $config, array( 'GET', $key ) );
	return is_string( $page ) ? $page : false;
}

/**
 * Stores a page; a failure is ignored.
 *
 * @param string $key    Cache key.
 * @param string $value  Page with the cache comment.
 * @param array  $config Static configuration.
 */
function wp_page_cache_set( $key, $value, $config ) {
	if ( $config['ttl'] <= 0 ) {
		return;
	}
	if ( 'file' === $config['driver'] ) {
		$dir = wp_page_cache_file_dir();
		if ( ! is_dir( $dir ) ) {
			return;
		}
		// Written aside and renamed, so that a reader never sees half a page.
		$temp = $dir . '/.' . $key . '.' . bin2hex( random_bytes( 6 ) ) . '.tmp';
		if ( false === @file_put_contents( $temp, $value ) ) {
			@unlink( $temp );
			return;
		}
		if ( ! @rename( $temp, $dir . '/' . $key . '.html' ) ) {
			@unlink( $temp );
		}
		return;
	}
	wp_page_cache_redis( $config, array( 'SETEX', $key, $config['ttl'], $value ) );
}

/**
 * Whether the headers sent so far allow the page to be stored for everyone: every Content-Type,
 * if any, is HTML (a feed or JSON must not come back as a page), and no Cache-Control forbids
 * storing it (WordPress's nocache_headers() marks pages meant for one visitor only).
 *
 * @return bool
 */
function wp_page_cache_headers_allow_storing() {
	foreach ( headers_list() as $header ) {
		if ( 0 === stripos( $header, 'content-type:' ) && false === stripos( $header, 'text/html' ) ) {
			return false;
		}
		if ( 0 === stripos( $header, 'cache-control:' )
			&& ( false !== stripos( $header, 'no-store' ) || false !== stripos( $header, 'private' ) ) ) {
			return false;
		}
	}
	return true;
}

/**
 * Output-buffer callback: collects the page and, when it ends, stores a 200 HTML page.
 *
 * @param string $buffer Output since the last call.
 * @param int    $phase  PHP_OUTPUT_HANDLER_* flags.
 * @return string
 */
function wp_page_cache_ob_callback( $buffer, $phase ) {
	static $collected = '';
	if ( $phase & PHP_OUTPUT_HANDLER_CLEAN ) {
		$collected = '';
		return '';
	}
	$collected .= $buffer;
	if ( ! ( $phase & PHP_OUTPUT_HANDLER_FINAL ) ) {
		return '';
	}
	$page      = $collected;
	$collected = '';
	$status    = http_response_code();
	if ( 200 !== $status || false === stripos( $page, '<html' ) || ! wp_page_cache_headers_allow_storing() ) {
		return $page;
	}
	$config = $GLOBALS['wp_page_cache_config'];
	$stamp  = gmdate( 'Y-m-d H:i:s' ) . ' GMT';
	$driver = 'file' === $config['driver'] ? 'File' : 'Redis';
	wp_page_cache_set( $GLOBALS['wp_page_cache_key'], $page . "\n<!-- Cached by Korvel Page Cache on " . $stamp . ' (' . $driver . ') -->', $config );
	if ( ! headers_sent() ) {
		header( 'X-WP-Cache: MISS' );
	}
	return $page;
}

/**
 * The drop-in's work for this request.
 */
function wp_page_cache_run() {
	$config = wp_page_cache_config();
	if ( null === $config ) {
		return;
	}
	if ( ! wp_page_cache_is_cacheable( $config ) ) {
		header( 'X-WP-Cache: BYPASS' );
		return;
	}
	$key    = wp_page_cache_get_key( $config );
	$cached = wp_page_cache_get( $key, $config );
	if ( false !== $cached ) {
		header( 'X-WP-Cache: HIT' );
		header( 'Content-Type: text/html; charset=UTF-8' );
		echo $cached; // phpcs:ignore WordPress.Security.EscapeOutput.OutputNotEscaped -- a page WordPress rendered.
		exit;
	}
	$GLOBALS['wp_page_cache_config'] = $config;
	$GLOBALS['wp_page_cache_key']    = $key;
	ob_start( 'wp_page_cache_ob_callback' );
}

wp_page_cache_run();
